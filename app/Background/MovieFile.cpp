#include "Background/MovieFile.h"

#include <QMimeDatabase>
#include <QString>
#include <QStringList>

namespace tarnwick {
namespace {

bool isVideoType(const QString& name) {
    return name.startsWith(QLatin1String("video/"));
}

}  // namespace

bool conformsToMovie(const std::filesystem::path& file) {
    const QMimeType type =
        QMimeDatabase().mimeTypeForFile(QString::fromStdString(file.string()), QMimeDatabase::MatchExtension);
    if (type.isValid() && !type.isDefault()) {
        if (isVideoType(type.name())) return true;
        for (const QString& ancestor : type.allAncestors())
            if (isVideoType(ancestor)) return true;
    }
    const QString extension = QString::fromStdString(file.extension().string()).toLower();
    return extension == QLatin1String(".mov") || extension == QLatin1String(".mp4") ||
           extension == QLatin1String(".m4v");
}

}  // namespace tarnwick
