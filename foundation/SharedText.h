// A text that several threads read and write, such as a task's last error:
// every access takes the text's own lock, and a reader gets a copy, never a
// reference into a string another thread may be replacing.
#pragma once

#include <mutex>
#include <ostream>
#include <string>

class TSharedText {
public:
  TSharedText() = default;
  TSharedText(const TSharedText&) = delete;
  TSharedText& operator=(const TSharedText&) = delete;

  TSharedText& operator=(std::string AText) {
    std::lock_guard<std::mutex> guard(FLock);
    FText = std::move(AText);
    return *this;
  }
  TSharedText& operator+=(const std::string& AText) {
    std::lock_guard<std::mutex> guard(FLock);
    FText += AText;
    return *this;
  }
  void clear() {
    std::lock_guard<std::mutex> guard(FLock);
    FText.clear();
  }
  bool empty() const {
    std::lock_guard<std::mutex> guard(FLock);
    return FText.empty();
  }
  std::string Get() const {
    std::lock_guard<std::mutex> guard(FLock);
    return FText;
  }
  operator std::string() const { return Get(); }

  friend bool operator==(const TSharedText& ALeft, const std::string& ARight) { return ALeft.Get() == ARight; }
  friend bool operator==(const TSharedText& ALeft, const char* ARight) { return ALeft.Get() == ARight; }
  friend std::ostream& operator<<(std::ostream& AOut, const TSharedText& AText) { return AOut << AText.Get(); }

private:
  mutable std::mutex FLock;
  std::string FText;
};
