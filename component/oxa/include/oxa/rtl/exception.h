// oxa::exception: the second exception family, with a data block holding a
// message, a call stack and named properties. The framework never throws
// it, but recognises it when translating an exception in flight (the
// property "oxa.result" of type code 20 carries its result code).
// Not synchronised; the data block is shared by copies.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "oxa/any.h"

namespace oxa {

class exception : public std::exception {
 public:
  // A property name of up to 31 bytes kept inline; the last byte holds
  // 31 minus the length.
  class PropertyName {
   public:
    explicit PropertyName(std::string_view name) noexcept;
    std::string_view view() const noexcept {
      return {buffer_, static_cast<size_t>(31 - static_cast<unsigned char>(buffer_[31]))};
    }

   private:
    char buffer_[32];
  };

  struct Property {
    PropertyName name;
    any_t value;
  };

  struct Module {
    std::string name;
    uint64_t base;
    uint64_t size;
  };

  struct Data {
    std::string message;
    std::vector<uint64_t> call_stack;  // return addresses
    std::vector<Module> modules;       // sorted by base address
    std::vector<Property> properties;
  };

  exception(const char* file, int32_t line, std::shared_ptr<const Data> data = nullptr) noexcept
      : file_(file), line_(line), data_(std::move(data)) {}

  const char* what() const noexcept override { return "oxa::exception"; }
  const char* file() const noexcept { return file_; }
  int32_t line() const noexcept { return line_; }
  const Data* data() const noexcept { return data_.get(); }

  // The property named `name`, or null.
  const any_t* FindProperty(std::string_view name) const noexcept;

  // The display text: "file(line): message." then the properties and the
  // call stack (one "NN# module!offset" line per frame). Throws std::bad_alloc.
  std::string DisplayText() const;

 private:
  const char* file_;
  int32_t line_;
  std::shared_ptr<const Data> data_;
};

}  // namespace oxa
