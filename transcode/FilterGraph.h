// A filter graph declared by an option ("-filter_complex", "-lavfi",
// "-filter_complex_script"). The parser records its description; building
// and configuring the graph belongs to the filtering code.
#pragma once

#include <string>

struct TFilterGraph {
  int index = 0;
  std::string graph_desc;
};
