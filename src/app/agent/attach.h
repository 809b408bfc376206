// Files attached in the composer, turned into what the model receives: images become image
// parts of the user message, every other file a note in the prompt followed by its text.
// Plain functions of their arguments and the file system; any thread. An image pasted into the
// composer is saved into the user's cache first, so it travels like a dropped file.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentchat/providers/wire.h"
#include "agentchat/store/records.h"
#include "base/error.h"
#include "platform/clipboard/x11_clipboard.h"

namespace kolu::app {

inline constexpr size_t kAttachImageMaxBytes = 8u << 20;  // larger images travel as a note
inline constexpr size_t kAttachTextMaxBytes = 32u << 10;  // of a text file, only this much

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

// Pasted images live in this cache sub-folder; older ones are pruned when the App starts
// (a queued prompt may still name one after a restart).
inline constexpr std::string_view kPastedImagesFolder = "pasted-images";
inline constexpr auto kPastedImageMaxAge = std::chrono::hours(24 * 7);

// The clipboard's PNG for a composer paste, saved (0600) as "pasted-<content hash>.png" in dir:
// its path, so pasting one image twice names one file. Nothing when the clipboard is empty,
// offers text (the field pastes that) or holds no PNG. Blocks for up to the reader's timeouts.
Result<std::optional<std::string>> SavePastedImage(const clipboard::ReaderOptions& options, const std::string& dir);
// Removes the regular files in dir last written before `before`; anything else stays.
void PrunePastedImages(const std::string& dir, std::filesystem::file_time_type before);

}  // namespace kolu::app
