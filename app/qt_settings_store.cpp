#include "app/qt_settings_store.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSettings>
#include <QStandardPaths>
#include <QString>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <fstream>
#include <system_error>

namespace quillon {
namespace {

QString Text(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString Key(std::string_view group, std::string_view key) {
    return Text(group) + '/' + Text(key);
}

std::filesystem::path ConfigHome() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation).toStdString();
}

// Whether the file holds a NUL byte: a settings file is text, so one that does is not settings.
bool HoldsNul(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    char buffer[8192];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        if (std::find(buffer, buffer + in.gcount(), '\0') != buffer + in.gcount()) return true;
    }
    return false;
}

}  // namespace

std::filesystem::path QtSettingsStore::UserFile() {
    return ConfigHome() / "quillon" / "quillon.conf";
}

std::filesystem::path QtSettingsStore::OlderUserFile() {
    return ConfigHome() / "Local AppWizard-Generated Applications" / "Quillon.conf";
}

QtSettingsStore::QtSettingsStore() : file_(UserFile()) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(file_, ec)))
        TakeOverOlderFile(OlderUserFile());
    Open();
}

QtSettingsStore::QtSettingsStore(const std::filesystem::path& file) : file_(file) {
    Open();
}

QtSettingsStore::~QtSettingsStore() {
    Sync();
}

void QtSettingsStore::TakeOverOlderFile(const std::filesystem::path& older) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(older, ec)) return;
    std::filesystem::create_directories(file_.parent_path(), ec);
    // Copied beside the new name, then linked to it: the new file appears whole or not at all,
    // and one that another process made meanwhile is never replaced.
    std::string temporary = (file_.parent_path() / ".quillon.conf.XXXXXX").string();
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) return;
    ::close(fd);
    const bool copied = std::filesystem::copy_file(
        older, temporary, std::filesystem::copy_options::overwrite_existing, ec);
    const bool linked = copied && ::link(temporary.c_str(), file_.c_str()) == 0;
    ::unlink(temporary.c_str());
    if (linked)
        Notice("Settings taken over from " + older.string() + " into " + file_.string() +
               " (the older file is left as it was).");
}

void QtSettingsStore::SetAside(const std::string& suffix, const std::string& why) {
    const std::filesystem::path aside = file_.string() + suffix;
    std::error_code ec;
    std::filesystem::rename(file_, aside, ec);
    Notice("The settings file " + file_.string() + " " + why +
           (ec ? "" : "; it is kept as " + aside.string()) + ", and the defaults are used.");
}

void QtSettingsStore::Open() {
    std::error_code ec;
    const auto status = std::filesystem::status(file_, ec);
    if (std::filesystem::exists(status)) {
        // Looked at before QSettings reads it: a file of any size or kind would be read whole.
        if (!std::filesystem::is_regular_file(status)) {
            SetAside(".not-a-file", "is not a regular file");
        } else if (const auto size = std::filesystem::file_size(file_, ec);
                   !ec && size > kMaxFileBytes) {
            SetAside(".too-large", "is " + std::to_string(size) +
                                       " bytes, far more than settings need (at most " +
                                       std::to_string(kMaxFileBytes) + ")");
        } else if (HoldsNul(file_)) {
            SetAside(".unreadable", "does not hold settings (binary data)");
        }
    }
    settings_ =
        std::make_unique<QSettings>(QString::fromStdString(file_.string()), QSettings::IniFormat);
    if (settings_->status() == QSettings::FormatError) {
        settings_.reset();
        SetAside(".unreadable", "could not be read as settings");
        settings_ = std::make_unique<QSettings>(QString::fromStdString(file_.string()),
                                                QSettings::IniFormat);
    }
    // While an event loop runs (the desktop program), a change is written soon after it is made,
    // so that a failure shows while someone is looking.
    if (QCoreApplication::instance() != nullptr &&
        QThread::currentThread() == QCoreApplication::instance()->thread()) {
        syncSoon_ = std::make_unique<QTimer>();
        syncSoon_->setSingleShot(true);
        syncSoon_->setInterval(0);
        QObject::connect(syncSoon_.get(), &QTimer::timeout, [this] { Sync(); });
    }
}

std::optional<std::string> QtSettingsStore::Get(std::string_view group,
                                                std::string_view key) const {
    const QVariant value = settings_->value(Key(group, key));
    if (!value.isValid()) return std::nullopt;
    // Commas in a hand-written value make it a list for QSettings ("Ids=1234:abcd, 0403:6001").
    if (value.userType() == QMetaType::QStringList)
        return value.toStringList().join(", ").toStdString();
    return value.toString().toStdString();
}

void QtSettingsStore::Set(std::string_view group, std::string_view key, std::string_view value) {
    const QString k = Key(group, key);
    const QString v = Text(value);
    if (settings_->value(k) == v) return;
    settings_->setValue(k, v);
    if (syncSoon_) syncSoon_->start();
}

void QtSettingsStore::Remove(std::string_view group, std::string_view key) {
    const QString k = Key(group, key);
    if (!settings_->contains(k)) return;
    settings_->remove(k);
    if (syncSoon_) syncSoon_->start();
}

std::vector<std::string> QtSettingsStore::Keys(std::string_view group) const {
    settings_->beginGroup(Text(group));
    std::vector<std::string> out;
    // Only keys that Get can read: a line "=value" in the file lists an empty key, and a value
    // QSettings cannot turn back into data ("@Variant(...)" of an unknown type) reads as none.
    for (const QString& k : settings_->childKeys()) {
        if (!k.isEmpty() && settings_->value(k).isValid()) out.push_back(k.toStdString());
    }
    settings_->endGroup();
    return out;
}

bool QtSettingsStore::Sync() {
    if (syncSoon_) syncSoon_->stop();
    // QSettings writes a temporary file and renames it over the old one; without a place to
    // write it, nothing is written.
    settings_->sync();
    if (settings_->status() != QSettings::AccessError) return true;
    if (!writeFailureSaid_) {
        writeFailureSaid_ = true;
        Notice("Could not save the settings to " + file_.string() +
               ": check that its folder can be written and the disk is not full. The port, "
               "rate and loader forms of this run are not kept.");
    }
    return false;
}

void QtSettingsStore::SetNoticeHandler(std::function<void(const std::string&)> handler) {
    notice_ = std::move(handler);
    if (!notice_) return;
    std::vector<std::string> pending;
    pending.swap(pending_);
    for (const std::string& text : pending) notice_(text);
}

void QtSettingsStore::Notice(const std::string& text) {
    if (notice_) {
        notice_(text);
    } else {
        pending_.push_back(text);
    }
}

std::optional<std::string> RunOnlySettingsStore::Get(std::string_view group,
                                                     std::string_view key) const {
    for (size_t i = 0; i < keys_.size(); ++i)
        if (keys_[i].first == group && keys_[i].second == key) return values_[i];
    return std::nullopt;
}

void RunOnlySettingsStore::Set(std::string_view group, std::string_view key,
                               std::string_view value) {
    for (size_t i = 0; i < keys_.size(); ++i) {
        if (keys_[i].first == group && keys_[i].second == key) {
            values_[i] = value;
            return;
        }
    }
    keys_.emplace_back(group, key);
    values_.emplace_back(value);
}

void RunOnlySettingsStore::Remove(std::string_view group, std::string_view key) {
    for (size_t i = 0; i < keys_.size(); ++i) {
        if (keys_[i].first == group && keys_[i].second == key) {
            keys_.erase(keys_.begin() + static_cast<long>(i));
            values_.erase(values_.begin() + static_cast<long>(i));
            return;
        }
    }
}

std::vector<std::string> RunOnlySettingsStore::Keys(std::string_view group) const {
    std::vector<std::string> out;
    for (const auto& [g, k] : keys_)
        if (g == group) out.push_back(k);
    return out;
}

bool NoSettingsRequested() {
    const char* value = std::getenv("QUILLON_NO_SETTINGS");
    return value != nullptr && *value != '\0' && std::string_view(value) != "0";
}

}  // namespace quillon
