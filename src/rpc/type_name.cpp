/*
 * Turns a run-time type into text, first from a fixed table of short names, then by demangling.
 */
#include "rpc/type_name.h"

#include <cxxabi.h>

#include <cstdlib>
#include <map>

namespace rfid_agent::rpc {
namespace {

const std::map<std::type_index, std::string_view>& BasicNames() {
  // Built on the first call and shared afterwards; C++ makes that initialisation thread-safe.
  static const std::map<std::type_index, std::string_view> names = {
      {typeid(bool), "bool"},
      {typeid(char), "char"},
      {typeid(std::int8_t), "int8"},
      {typeid(std::int16_t), "int16"},
      {typeid(std::int32_t), "int32"},
      {typeid(std::int64_t), "int64"},
      {typeid(std::uint8_t), "uint8"},
      {typeid(std::uint16_t), "uint16"},
      {typeid(std::uint32_t), "uint32"},
      {typeid(std::uint64_t), "uint64"},
      {typeid(float), "float32"},
      {typeid(double), "float64"},
      {typeid(std::string), "string"},
      {typeid(std::string_view), "string_view"},
      {typeid(const char*), "const char*"},
  };
  return names;
}

}  // namespace

std::string TypeName(const std::type_index& type) {
  const auto& names = BasicNames();
  if (const auto it = names.find(type); it != names.end()) return std::string(it->second);
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence std::free as the deleter.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  // If demangling fails, the mangled name is returned, so the caller still gets a text.
  if (status == 0 && demangled) return demangled.get();
  return type.name();
}

}  // namespace rfid_agent::rpc
