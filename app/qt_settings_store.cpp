#include "app/qt_settings_store.h"

#include <QSettings>
#include <QString>

namespace quillon {
namespace {

QString Key(std::string_view group, std::string_view key) {
    return QString::fromUtf8(group.data(), static_cast<qsizetype>(group.size())) + '/' +
           QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()));
}

}  // namespace

QtSettingsStore::QtSettingsStore()
    : settings_(std::make_unique<QSettings>(kOrganisation, kApplication)) {}

QtSettingsStore::~QtSettingsStore() {
    settings_->sync();
}

std::optional<std::string> QtSettingsStore::Get(std::string_view group,
                                                std::string_view key) const {
    const QVariant value = settings_->value(Key(group, key));
    if (!value.isValid()) return std::nullopt;
    return value.toString().toStdString();
}

void QtSettingsStore::Set(std::string_view group, std::string_view key, std::string_view value) {
    settings_->setValue(Key(group, key),
                        QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())));
}

std::vector<std::string> QtSettingsStore::Keys(std::string_view group) const {
    settings_->beginGroup(QString::fromUtf8(group.data(), static_cast<qsizetype>(group.size())));
    std::vector<std::string> out;
    // Only keys that Get can read: a line "=value" in the file lists an empty key, and a value
    // QSettings cannot turn back into data ("@Variant(...)" of an unknown type) reads as none.
    for (const QString& k : settings_->childKeys()) {
        if (!k.isEmpty() && settings_->value(k).isValid()) out.push_back(k.toStdString());
    }
    settings_->endGroup();
    return out;
}

void QtSettingsStore::Sync() {
    settings_->sync();
}

}  // namespace quillon
