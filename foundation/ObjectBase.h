// The common root of engine objects that take part in logging: every sender
// of a log line can say how it is named in the line.
#pragma once

#include <string>

class TObjectBase {
public:
  virtual ~TObjectBase() = default;
  // The class name as the line shows it ("TFFEncoder").
  virtual std::string ClassName() const = 0;
  // The prefix naming this sender in a log line: "[Class] " by default;
  // components add their name, tasks name the component they belong to.
  virtual std::string LogPrefix() const { return "[" + ClassName() + "] "; }
};
