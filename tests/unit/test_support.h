// test_support.h
// Small helpers the unit tests share. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace test_support {

// Names a parameterised case after its `name` field.
struct case_name {
  template <class P>
  std::string operator()(const ::testing::TestParamInfo<P>& param_info) const {
    return param_info.param.name;
  }
};

}  // namespace test_support
