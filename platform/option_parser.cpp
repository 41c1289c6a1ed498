/*
 * Puts QCommandLineParser behind a byte-string interface. The constructor turns each definition
 * into a QCommandLineOption once. Parse hands the arguments to Qt and turns a failure into a short
 * message, and the getters convert Qt's answers back to bytes. The getters read what the last
 * Parse left in the parser, so they mean nothing before it.
 */
#include "platform/option_parser.h"

#include <QCommandLineParser>
#include <QStringList>
#include <algorithm>

namespace quillon {
namespace {

// Latin-1 maps every byte to one character and back, so no argument is changed on its way
// through QString.
QString FromBytes(std::string_view bytes) {
    return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

std::string ToBytes(const QString& text) {
    return text.toLatin1().toStdString();
}

// "p" gives "-p" and "port" gives "--port", matching how the line spells them.
std::string Dashed(const std::string& name) {
    return (name.size() == 1 ? "-" : "--") + name;
}

}  // namespace

struct OptionParser::Impl {
    std::vector<OptionDef> defs;
    QCommandLineParser parser;
};

OptionParser::OptionParser(const std::vector<OptionDef>& defs) : impl_(std::make_unique<Impl>()) {
    impl_->defs = defs;
    // With compacted short options, "-pv" reads as "-p -v" and not as a long option named "pv".
    impl_->parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsCompactedShortOptions);
    for (const OptionDef& def : impl_->defs) {
        QStringList names;
        for (const std::string& name : def.names) names << FromBytes(name);
        // No description is given; a non-empty value name makes Qt take a value for the option.
        impl_->parser.addOption(QCommandLineOption(names, QString(), FromBytes(def.valueName)));
    }
}

OptionParser::~OptionParser() = default;

bool OptionParser::Parse(const std::vector<std::string>& args, std::string& error) {
    // Qt's own message for a value missing at the end is generic; name the option instead.
    if (!args.empty()) {
        const std::string& last = args.back();
        for (const OptionDef& def : impl_->defs) {
            if (def.valueName.empty()) continue;
            for (const std::string& name : def.names) {
                if (last == Dashed(name)) {
                    error = last + " needs a value";
                    return false;
                }
            }
        }
    }
    // Qt skips the first entry as the program's name, so a placeholder goes first.
    QStringList list{QStringLiteral("program")};
    for (const std::string& arg : args) list << FromBytes(arg);
    if (impl_->parser.parse(list)) return true;
    const QStringList unknown = impl_->parser.unknownOptionNames();
    if (!unknown.isEmpty()) {
        // Qt gives unknown names without dashes, so Dashed puts them back; only the first unknown
        // one is named.
        error = "unknown option '" + Dashed(ToBytes(unknown.front())) + "'";
    } else {
        error = ToBytes(impl_->parser.errorText());
    }
    return false;
}

bool OptionParser::IsSet(std::string_view name) const {
    return impl_->parser.isSet(FromBytes(name));
}

std::vector<std::string> OptionParser::Values(std::string_view name) const {
    std::vector<std::string> out;
    for (const QString& value : impl_->parser.values(FromBytes(name)))
        out.push_back(ToBytes(value));
    return out;
}

std::optional<std::string> OptionParser::Value(std::string_view name) const {
    const QStringList values = impl_->parser.values(FromBytes(name));
    if (values.isEmpty()) return std::nullopt;
    return ToBytes(values.back());
}

std::vector<std::string> OptionParser::Positional() const {
    std::vector<std::string> out;
    for (const QString& arg : impl_->parser.positionalArguments()) out.push_back(ToBytes(arg));
    return out;
}

std::vector<std::string> OptionParser::Given() const {
    std::vector<std::string> out;
    // optionNames lists a name again for each time it was given, so repeats are dropped and the
    // first order is kept.
    for (const QString& name : impl_->parser.optionNames()) {
        std::string bytes = ToBytes(name);
        if (std::find(out.begin(), out.end(), bytes) == out.end()) out.push_back(std::move(bytes));
    }
    return out;
}

}  // namespace quillon
