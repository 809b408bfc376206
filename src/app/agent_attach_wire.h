// Files attached in the composer, turned into what the model receives: images become image
// parts of the user message, every other file a note in the prompt followed by its text.
// Plain functions of their arguments and the file system; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentchat/providers/wire.h"
#include "agentchat/store/records.h"

namespace kolu::app {

inline constexpr size_t kAttachImageMaxBytes = 8u << 20;  // larger images travel as a note
inline constexpr size_t kAttachTextMaxBytes = 32u << 10;   // of a text file, only this much

// What an attachment is read by: its display name and its path.
struct AttachmentSource {
  std::string Name;
  std::string Path;
};

struct ResolvedAttachments {
  std::string Text;
  std::vector<agentchat::providers::ContentPart> Images;
};

// The prompt followed by the notes and texts of the attachments, trimmed; with no
// attachments the prompt unchanged.
ResolvedAttachments ResolveSendAttachments(std::string_view prompt, const std::vector<AttachmentSource>& attachments);
// The same without a prompt, for a queued prompt's stored attachments.
ResolvedAttachments ConvertQueuedAttachments(const std::vector<agentchat::Attachment>& attachments);

// An image part for a ".png", ".jpg", ".jpeg", ".gif" or ".webp" file of 1 byte to 8 MiB.
std::optional<agentchat::providers::ContentPart> LoadImageAttachment(const std::string& path);
// The first 32 KiB of a file, or empty when it cannot be read, is empty or holds a zero byte.
std::string LoadTextAttachment(const std::string& path);

}  // namespace kolu::app
