// The companion controller's sending side: the status, alerts, agent events,
// text focus and failed-attempt photos it sends on its own, the outboxes that
// keep alerts and photos for the next session, and the per-session sender
// threads that encode, seal and write off the GUI thread.

#include <algorithm>
#include <utility>

#include "Camera/IntruderPhotoEncoder.h"
#include "Companion/CompanionController.h"
#include "Defaults.h"
#include "Logging/AppLog.h"

namespace tarnwick {

namespace {

constexpr const char* kSendsApprovalsKey = "companion.sendsApprovalsToPhone";
constexpr const char* kPhotoNotEncoded = "companion: intruder photo could not be encoded";

}  // namespace

bool CompanionController::storedSendsApprovalsToPhone(const Defaults* defaults) {
    if (!defaults) return true;
    const auto value = defaults->value(kSendsApprovalsKey);
    return value && value->is_boolean() ? value->get<bool>() : true;
}

void CompanionController::setSendsApprovalsToPhone(bool on) {
    sendsApprovalsToPhone_ = on;
    if (link_.defaults) link_.defaults->setValue(kSendsApprovalsKey, on);
}

Status CompanionController::currentStatus() const {
    Status status;
    status.lockState = locked_ ? Status::LockState::locked : Status::LockState::unlocked;
    if (lockedSince_) status.lockedSince = *lockedSince_;
    if (statusContent) std::tie(status.metrics, status.agents) = statusContent();
    if (completeStatus) completeStatus(status);
    return status;
}

std::shared_ptr<SecureSession> CompanionController::preferredSession() const {
    std::shared_ptr<SecureSession> any;
    for (const auto& [key, entry] : sessions_) {
        if (!entry.serving()) continue;
        if (entry.session->transport() == TransportKind::localNetwork) return entry.session;
        if (!any) any = entry.session;
    }
    return any;
}

void CompanionController::sendLater(const std::shared_ptr<SecureSession>& session, Message message,
                                    std::function<void(bool)> done) {
    // The sender threads are joined before this object goes, so their posts
    // always find it.
    SerialQueue* sender = senderFor(session);
    if (!sender) {
        if (done) done(false);
        return;
    }
    sender->post([this, session, message = std::move(message), done = std::move(done)] {
        bool sent = true;
        try {
            session->send(message);
            // A transport takes a frame without a word even once it has
            // ended; what it took then reached nobody.
            sent = session->connection()->isOpen();
        } catch (const std::exception&) {
            // A broken session is noticed by its receive loop.
            sent = false;
        }
        if (done) post_([done, sent] { done(sent); });
    });
}

void CompanionController::sendIgnoringFailure(SecureSession& session, const Message& message) {
    // Every message goes through the session's sender, in order. A session
    // that is not (or no longer) registered is being closed: what would be
    // written to it now reaches nobody, and writing it here would block.
    if (const SessionEntry* entry = servingEntry(&session)) sendLater(entry->session, message);
}

SerialQueue* CompanionController::senderFor(const std::shared_ptr<SecureSession>& session) {
    // Only a registered session is given anything: one closing reaches
    // nobody, and its sender is retired already.
    SessionEntry* entry = servingEntry(session.get());
    if (!entry) return nullptr;
    if (!entry->sender) {
        try {
            entry->sender = std::make_unique<SerialQueue>("tw.companion.tx");
        } catch (const std::exception& e) {
            // Out of threads: this session cannot be served in order, so it ends.
            AppLog::write(std::string("companion: no sender thread for a session (") + e.what() + "); closing it");
            session->close();
            return nullptr;
        }
    }
    return entry->sender.get();
}

void CompanionController::retireSender(SessionEntry& entry, bool closeAfterSends) {
    entry.senderRetiring = true;
    const auto retired = [this, key = entry.session.get()] { senderRetired(key); };
    if (!entry.sender) {
        if (closeAfterSends) entry.session->close();
        post_(retired);
        return;
    }
    // Never joined here: a sender stalled on a peer that does not read would
    // hold the GUI thread for as long as its write may take.
    entry.sender->post([this, session = entry.session, closeAfterSends, retired] {
        if (closeAfterSends) session->close();
        // Its thread has nothing left to do: joining it is immediate.
        post_(retired);
    });
}

void CompanionController::senderRetired(SecureSession* session) {
    const auto it = sessions_.find(session);
    if (it == sessions_.end()) return;
    SessionEntry& entry = it->second;
    entry.sender.reset();
    entry.senderRetiring = false;
    const bool farewell = std::exchange(entry.farewellInFlight, false);
    dropEntryWhenDone(it);
    if (farewell) updateTransports();
}

void CompanionController::broadcastStatus() {
    for (const auto& [key, entry] : sessions_)
        if (entry.serving()) sendLater(entry.session, currentStatus());
}

void CompanionController::publish(const Alert& alert) {
    if (!pairedPhone()) return;
    const auto requeue = [this, alert](bool sent) {
        if (!sent) alertOutbox_.enqueue(alert, link_.now());
    };
    if (const auto session = preferredSession())
        sendLater(session, alert, requeue);
    else
        requeue(false);
}

void CompanionController::publish(const AgentEvent& event) {
    for (const auto& [key, entry] : sessions_)
        if (entry.serving()) sendLater(entry.session, event);
}

void CompanionController::publishTextFocus(const TextInputFocus& focus) {
    for (const auto& [key, entry] : sessions_)
        if (entry.serving() && entry.trackpadActive && entry.inputCapable) sendLater(entry.session, focus);
}

void CompanionController::publishIntruderPhoto(const PendingIntruderPhoto& photo) {
    if (!pairedPhone()) return;
    if (const auto session = preferredSession())
        sendPhoto(photo, session);
    else
        photoOutbox_.enqueue(photo, link_.now());
}

void CompanionController::sendPhoto(const PendingIntruderPhoto& photo, const std::shared_ptr<SecureSession>& session) {
    const auto budget = IntruderPhotoTransfer::budget(session->transport());
    std::weak_ptr<SecureSession> encodedFor = session;
    IntruderPhotoEncoder::encodeFileInBackground(
        post_.context(), photo.fileURL, {budget.maxPixelSize, budget.maxBytes},
        [this, photo, encodedFor, budget](std::optional<ByteVector> jpeg) {
            if (!jpeg) {
                AppLog::write(kPhotoNotEncoded);
                return;
            }
            auto cut = IntruderPhotoTransfer::parts(photo.photoID, photo.capturedAt, photo.failedAttempts, *jpeg,
                                                    budget.chunkBytes);
            auto* parts = std::get_if<std::vector<IntruderPhoto>>(&cut);
            if (!parts) {
                AppLog::write(kPhotoNotEncoded);
                return;
            }
            if (!pairedPhone()) return;
            auto target = encodedFor.lock();
            if (!target || !servingEntry(target.get())) target = preferredSession();
            if (!target) {
                photoOutbox_.enqueue(photo, link_.now());
                return;
            }
            // The session it was made for went away and one with a smaller
            // budget took its place: make it again for that one.
            if (static_cast<std::int64_t>(jpeg->size()) > IntruderPhotoTransfer::budget(target->transport()).maxBytes) {
                sendPhoto(photo, target);
                return;
            }
            sendPhotoParts(photo, target, std::move(*parts), jpeg->size());
        });
}

void CompanionController::sendPhotoParts(const PendingIntruderPhoto& photo,
                                         const std::shared_ptr<SecureSession>& session,
                                         std::vector<IntruderPhoto> parts, std::size_t bytes) {
    const std::size_t count = parts.size();
    const TransportKind transport = session->transport();
    SerialQueue* sender = senderFor(session);
    if (!sender) {
        photoOutbox_.enqueue(photo, link_.now());
        return;
    }
    sender->post([this, session, parts = std::move(parts), photo, bytes, count, transport] {
        bool sent = true;
        for (const auto& part : parts) {
            try {
                session->send(part);
                sent = session->connection()->isOpen();
            } catch (const std::exception&) {
                sent = false;
            }
            // The phone assembles only whole photos: the next session gets
            // it again from its first part.
            if (!sent) break;
        }
        post_([this, photo, sent, bytes, count, transport] {
            if (!sent) {
                photoOutbox_.enqueue(photo, link_.now());
                return;
            }
            AppLog::write(std::string("companion: intruder photo sent over ") + kTransportKindTexts.text(transport) +
                          " (" + std::to_string(bytes) + " bytes, " + std::to_string(count) + " parts)");
        });
    });
}

void CompanionController::flushOutbox(const std::shared_ptr<SecureSession>& session) {
    for (auto& alert : alertOutbox_.drain(link_.now()))
        sendLater(session, alert, [this, alert](bool sent) {
            // A new queue time: its lifetime starts again.
            if (!sent) alertOutbox_.enqueue(alert, link_.now());
        });
    for (const auto& photo : photoOutbox_.drain(link_.now())) sendPhoto(photo, session);
}

}  // namespace tarnwick
