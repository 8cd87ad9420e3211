#include "linux/GSettingsDesktopPicture.h"

#include <QStandardPaths>
#include <QUrl>

#include "ProcessRunner.h"

namespace tarnwick {
namespace {

constexpr qsizetype kMaxOutput = qsizetype{64} * 1024;

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

GSettingsDesktopPicture::GSettingsDesktopPicture(QString program, std::chrono::milliseconds timeout)
    : program_(program.isEmpty() ? QStandardPaths::findExecutable(QStringLiteral("gsettings")) : std::move(program)),
      timeout_(timeout) {}

std::vector<std::filesystem::path> GSettingsDesktopPicture::currentPictures() {
    std::vector<std::filesystem::path> pictures;
    if (program_.isEmpty()) return pictures;
    const auto scheme = read("org.gnome.desktop.interface", "color-scheme");
    if (scheme == QStringLiteral("prefer-dark")) {
        if (auto dark = read("org.gnome.desktop.background", "picture-uri-dark"))
            if (auto file = localPathFromUri(*dark)) pictures.push_back(*file);
    }
    if (auto light = read("org.gnome.desktop.background", "picture-uri"))
        if (auto file = localPathFromUri(*light)) pictures.push_back(*file);
    return pictures;
}

std::optional<QString> GSettingsDesktopPicture::read(const char* schema, const char* key) const {
    // The project's one way to run a tool: no shell, its own process group,
    // ended at the deadline, each stream capped.
    ProcessRunner::Limits limits;
    limits.killGrace = 1.0;
    const auto out = ProcessRunner::run(program_.toStdString(), {"get", schema, key},
                                        std::chrono::duration<double>(timeout_).count(), limits);
    if (out.status != 0 || out.stdoutText.size() > static_cast<std::size_t>(kMaxOutput)) return std::nullopt;
    return parseStringValue(QByteArray::fromStdString(out.stdoutText));
}

std::optional<QString> GSettingsDesktopPicture::parseStringValue(const QByteArray& printed) {
    const QByteArray text = printed.trimmed();
    if (text.size() < 2) return std::nullopt;
    const char quote = text.front();
    if ((quote != '\'' && quote != '"') || text.back() != quote) return std::nullopt;
    QByteArray utf8;
    QString result;
    auto flush = [&] {
        result += QString::fromUtf8(utf8);
        utf8.clear();
    };
    for (qsizetype i = 1; i < text.size() - 1; ++i) {
        const char c = text[i];
        if (c == quote) return std::nullopt;  // an unescaped quote ends the string early
        if (c != '\\') {
            utf8 += c;
            continue;
        }
        if (++i >= text.size() - 1) return std::nullopt;
        const char e = text[i];
        switch (e) {
            case '\\':
            case '\'':
            case '"':
                utf8 += e;
                break;
            case 'n':
                utf8 += '\n';
                break;
            case 't':
                utf8 += '\t';
                break;
            case 'r':
                utf8 += '\r';
                break;
            case 'b':
                utf8 += '\b';
                break;
            case 'f':
                utf8 += '\f';
                break;
            case 'v':
                utf8 += '\v';
                break;
            case 'a':
                utf8 += '\a';
                break;
            case 'u':
            case 'U': {
                const int digits = e == 'u' ? 4 : 8;
                if (i + digits > text.size() - 2) return std::nullopt;
                char32_t code = 0;
                for (int d = 1; d <= digits; ++d) {
                    const int v = hexValue(text[i + d]);
                    if (v < 0) return std::nullopt;
                    code = code * 16 + char32_t(v);
                }
                i += digits;
                if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
                flush();
                result += QString::fromUcs4(&code, 1);
                break;
            }
            default:
                return std::nullopt;
        }
    }
    flush();
    return result;
}

std::optional<std::filesystem::path> GSettingsDesktopPicture::localPathFromUri(const QString& uri) {
    const QUrl url(uri, QUrl::StrictMode);
    if (!url.isValid() || !url.isLocalFile()) return std::nullopt;
    if (!url.host().isEmpty() && url.host() != QStringLiteral("localhost")) return std::nullopt;
    const QString local = url.toLocalFile();
    if (local.isEmpty() || !local.startsWith(QLatin1Char('/'))) return std::nullopt;
    return std::filesystem::path(local.toStdString());
}

}  // namespace tarnwick
