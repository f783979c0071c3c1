// The text of a caught exception, for the log lines of loops that must not die with it.
#pragma once

#include <exception>
#include <string>

namespace qv::base {

// DescribeException returns what() of a std::exception, else "unknown exception".
std::string DescribeException(const std::exception_ptr& e);

}  // namespace qv::base
