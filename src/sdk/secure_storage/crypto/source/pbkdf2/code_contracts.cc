/*
 * Builds the what() text of contract exceptions, turning a null argument, function or file pointer
 * into empty text. Each part is also stored for the accessors.
 */
#include "hux/crypto/code_contracts.h"

namespace code_contracts {
namespace {

std::string BuildMessage(const char* argument, const char* function, const char* file,
                         int32_t line, const std::string& description) {
  std::string m = "Contract Violation! ";
  m += "Violated argument '";
  m += argument ? argument : "";
  m += "' at ";
  m += function ? function : "";
  m += " at ";
  m += file ? file : "";
  m += ":";
  m += std::to_string(line);
  m += " Description: ";
  m += description;
  return m;
}

}  // namespace

// The message is built from description before m_description is initialised. The base class is
// initialised first, so the move cannot empty description too early.
ContractViolationException::ContractViolationException(const char* argument, const char* function,
                                                       const char* file, int32_t line,
                                                       std::string description)
    : std::runtime_error(BuildMessage(argument, function, file, line, description)),
      m_argument(argument),
      m_function(function),
      m_file(file),
      m_line(line),
      m_description(std::move(description)) {}

}  // namespace code_contracts
