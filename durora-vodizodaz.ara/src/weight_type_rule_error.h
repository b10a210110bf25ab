// The error of a tensor type rule (weight_type_rules.h): a pattern that
// cannot be compiled or matched, a regular-expression error whose text
// names the pattern.
#pragma once

#include <regex>
#include <string>
#include <utility>

class TensorTypeRuleError : public std::regex_error {
  public:
    TensorTypeRuleError(std::regex_constants::error_type code, std::string message)
        : std::regex_error(code), message_(std::move(message)) {}
    const char * what() const noexcept override { return message_.c_str(); }

  private:
    std::string message_;
};
