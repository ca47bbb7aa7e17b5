// How a live input says that a picture repeats the one before it unchanged:
// its packet carries the string metadata ("AV_PKT_DATA_STRINGS_METADATA")
// RepeatedPictureKey=1, which the decoder hands on as the frame's metadata.
//
// A still screen then costs nothing but time stamps: with "-vsync vfr" such a
// picture is held by the time stamps instead of being encoded again (see
// EncodeVideoFrame); a key frame still comes after a GOP's time (on the next
// changed picture, or a held one after half as long again), so that a
// fragmented file keeps being cut, and the last picture is held to
// the last repeat, so that the video lasts as long as the recording. With
// any other sync method the marked picture is encoded like any other.
#pragma once

#include <cstddef>

inline constexpr char RepeatedPictureKey[] = "repeated_picture";

// The side data's bytes: key and value, each ending in a zero.
inline constexpr char RepeatedPictureSideData[] =
    "repeated_picture\0"
    "1";
inline constexpr size_t RepeatedPictureSideDataSize = sizeof RepeatedPictureSideData;
