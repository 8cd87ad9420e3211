// HookInput::approvalRequest, kept apart from the parser so that the hook
// program, which only parses, does not pull in ICU.

#include <unicode/ubrk.h>
#include <unicode/ucasemap.h>
#include <unicode/utext.h>

#include <array>
#include <memory>

#include "HookInput.h"

namespace tarnwick {

namespace {

constexpr char kEllipsis[] = "\xE2\x80\xA6";  // U+2026

// At most `limit` extended grapheme clusters: longer text keeps limit - 1 of
// them and gains "…".
std::string clipTo(const std::string& text, std::size_t limit) {
    if (text.size() <= limit) return text;  // fewer bytes than the limit: fewer clusters too
    UErrorCode status = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    std::unique_ptr<UText, decltype(&utext_close)> utGuard(ut, &utext_close);
    UBreakIterator* bi = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
    std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> biGuard(bi, &ubrk_close);
    if (U_SUCCESS(status)) ubrk_setUText(bi, ut, &status);
    std::size_t n = 0;
    std::size_t keep = 0;
    if (U_FAILURE(status)) {
        // Without ICU's tables, count code points: never cuts inside a UTF-8 sequence.
        for (std::size_t i = 0; i <= text.size(); ++i) {
            if (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
            if (i == 0) continue;
            if (++n == limit - 1) keep = i;
            if (n > limit) return text.substr(0, keep) + kEllipsis;
        }
        return text;
    }
    for (int32_t pos = ubrk_next(bi); pos != UBRK_DONE; pos = ubrk_next(bi)) {
        if (++n == limit - 1) keep = static_cast<std::size_t>(pos);
        if (n > limit) return text.substr(0, keep) + kEllipsis;
    }
    return text;
}

std::string lowercased(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* map = ucasemap_open("", 0, &status);
    std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> guard(map, &ucasemap_close);
    if (U_FAILURE(status)) return text;
    std::string out(text.size() * 3 + 4, '\0');
    const int32_t n = ucasemap_utf8ToLower(map, out.data(), static_cast<int32_t>(out.size()), text.data(),
                                           static_cast<int32_t>(text.size()), &status);
    if (U_FAILURE(status) || n < 0) return text;
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string firstLine(const std::string& command) {
    std::size_t start = 0;
    while (start <= command.size()) {
        const auto end = command.find('\n', start);
        const std::size_t stop = end == std::string::npos ? command.size() : end;
        if (stop > start) return command.substr(start, stop - start);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return command;
}

constexpr std::array<const char*, 5> kEditTools{"edit", "write", "multiedit", "notebookedit", "apply_patch"};

}  // namespace

ApprovalRequest HookInput::approvalRequest(AgentTool tool, Uuid id, Date now) const {
    const std::string label = toolName.value_or("tool");
    const std::string lower = lowercased(label);
    bool isEdit = false;
    for (const char* name : kEditTools) isEdit = isEdit || lower == name;

    auto kind = ApprovalRequest::Kind::other;
    std::string summary;
    std::optional<std::string> detail;
    if (isEdit) {
        kind = ApprovalRequest::Kind::edit;
        if (filePath) {
            summary = "Edit " + lastPathComponentOrSelf(*filePath);
            detail = filePath;
        } else {
            summary = "Apply a patch";
            detail = command;
        }
    } else if (command) {
        kind = ApprovalRequest::Kind::command;
        summary = "Run " + clipTo(firstLine(*command), 80);
        detail = command;
    } else if (url) {
        kind = ApprovalRequest::Kind::other;
        summary = label + " " + clipTo(*url, 80);
        detail = url;
    } else if (toolDescription) {
        kind = ApprovalRequest::Kind::other;
        summary = label + ": " + clipTo(*toolDescription, 80);
        detail = toolDescription;
    } else {
        kind = ApprovalRequest::Kind::other;
        summary = "Use " + label;
        detail = filePath;
    }
    if (detail) detail = clipTo(*detail, 4096);
    ApprovalRequest request(id, tool, sessionID, cwd, label, kind, std::move(summary), std::move(detail), now);
    request.subagentID = subagentID;
    return request;
}

}  // namespace tarnwick
