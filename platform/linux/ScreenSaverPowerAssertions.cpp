#include "linux/ScreenSaverPowerAssertions.h"

#include <QDBusPendingCallWatcher>

namespace tarnwick {
namespace {

constexpr int kCallTimeoutMs = 2000;
constexpr const char* kPath = "/org/freedesktop/ScreenSaver";

}  // namespace

ScreenSaverPowerAssertions::ScreenSaverPowerAssertions(QDBusConnection bus) : bus_(std::move(bus)) {}

ScreenSaverPowerAssertions::~ScreenSaverPowerAssertions() {
    for (const auto& [id, cookie] : cookies_) {
        auto call = QDBusMessage::createMethodCall(kService, kPath, kService, "UnInhibit");
        call << cookie;
        bus_.call(call, QDBus::NoBlock);
    }
}

std::optional<QDBusMessage> ScreenSaverPowerAssertions::inhibitCall(std::string_view type,
                                                                    std::string_view name) const {
    if (type != kPreventUserIdleDisplaySleep) return std::nullopt;
    auto call = QDBusMessage::createMethodCall(kService, kPath, kService, "Inhibit");
    call << QStringLiteral("Tarnwick") << QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
    return call;
}

PowerAssertions::Result ScreenSaverPowerAssertions::keep(const QDBusMessage& reply) {
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {-1, 0};
    bool ok = false;
    const std::uint32_t cookie = reply.arguments().first().toUInt(&ok);
    if (!ok) return {-1, 0};
    const std::uint32_t id = next_++;
    cookies_[id] = cookie;
    return {0, id};
}

PowerAssertions::Result ScreenSaverPowerAssertions::create(std::string_view type, std::string_view name) {
    auto call = inhibitCall(type, name);
    if (!call) return {-1, 0};
    return keep(bus_.call(*call, QDBus::Block, kCallTimeoutMs));
}

void ScreenSaverPowerAssertions::createAsync(std::string_view type, std::string_view name,
                                             std::function<void(Result)> done) {
    auto call = inhibitCall(type, name);
    if (!call) {
        done({-1, 0});
        return;
    }
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(*call, kCallTimeoutMs), pending_.get());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, pending_.get(),
                     [this, done = std::move(done)](QDBusPendingCallWatcher* w) {
                         w->deleteLater();
                         done(keep(w->reply()));
                     });
}

void ScreenSaverPowerAssertions::release(std::uint32_t id) {
    auto it = cookies_.find(id);
    if (it == cookies_.end()) return;
    auto call = QDBusMessage::createMethodCall(kService, kPath, kService, "UnInhibit");
    call << it->second;
    bus_.call(call, QDBus::NoBlock);
    cookies_.erase(it);
}

}  // namespace tarnwick
