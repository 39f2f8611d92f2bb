// Test helper: JSON texts written in tests.
#include <json/reader.h>

#include <memory>
#include <stdexcept>

#include "module_loader.h"

namespace vexotest {

// Uses jsoncpp's default reader settings, which are lenient and accept comments in the text; on a
// parse failure the exception carries both the text and the parser's errors.
Json::Value J(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
    throw std::runtime_error("bad JSON in test: " + text + ": " + errors);
  }
  return value;
}

}  // namespace vexotest
