#pragma once
// A command line read by QtCore's parser. Arguments keep their bytes as given: a file name need not
// be valid UTF-8, and what the parser hands back is what the shell passed in.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon {

struct OptionDef {
    std::vector<std::string> names;  // "p", "port": one letter is a short option
    std::string valueName;           // empty: a flag that takes no value
};

class OptionParser {
  public:
    explicit OptionParser(const std::vector<OptionDef>& defs);
    ~OptionParser();
    OptionParser(const OptionParser&) = delete;
    OptionParser& operator=(const OptionParser&) = delete;

    // Parses argv[1..]. False with `error` naming the option: "unknown option '--x'",
    // "--port needs a value".
    bool Parse(const std::vector<std::string>& args, std::string& error);

    bool IsSet(std::string_view name) const;
    // Every value given for the option, in order.
    std::vector<std::string> Values(std::string_view name) const;
    // The last value given (a repeated single option: the last one wins).
    std::optional<std::string> Value(std::string_view name) const;
    std::vector<std::string> Positional() const;
    // The options given, once each, by the name used on the line ("p" or "port").
    std::vector<std::string> Given() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillon
