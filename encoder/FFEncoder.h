// The encoder component as an application places it: the behaviour is all
// in TCustomEncoder.
#pragma once

#include "encoder/CustomEncoder.h"

class TFFEncoder : public TCustomEncoder {
public:
  explicit TFFEncoder(std::string AName = std::string()) : TCustomEncoder(std::move(AName)) {}
  std::string ClassName() const override { return "TFFEncoder"; }
};
