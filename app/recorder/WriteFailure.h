// Why a recording could not be written, in words a user acts on: the disk
// is full, the folder is gone, the file reached its size limit. The
// engine's report names the cause when the system said one; when it only
// says that the file could not be finished, the folder is looked at.
//
// Thread contract: any thread; reads the file system only.
#pragma once

#include <filesystem>
#include <string>

// "" when AEngineMessage names no write failure and the folder looks fine.
std::string DescribeWriteFailure(const std::string& AEngineMessage, const std::filesystem::path& AFile);
