/*
 * Turns files attached in the composer into model input. Each file is first tried as an image: the
 * extension is checked, up to kAttachImageMaxBytes are read, and the bytes are base64-encoded. Any
 * other file becomes a labelled note, followed by a fenced copy of its start when that start holds
 * no zero byte. ResolveSendAttachments builds on the prompt, while ConvertQueuedAttachments starts
 * from empty text, and both trim the joined result. App::wireAgentAttachments installs both as
 * callbacks that return the text and the images as a pair.
 */
#include "app/agent_attach_wire.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "agentchat/engine/orchestrator.h"
#include "app/app.h"
#include "base/file_read.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "ui/agentchat/state.h"

namespace kolu::app {
namespace {

// Looks for the extension in the last path component only, lowercased: "dir.v2/photo.JPG" gives
// ".jpg", so image/jpeg, while "dir.v2/notes" gives empty.
std::string_view ImageMIME(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  const std::string ext = base::ToLowerASCII(base.substr(dot));
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kTypes = {{
      {".png", "image/png"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
      {".webp", "image/webp"}}};
  for (const auto& [e, mime] : kTypes)
    if (ext == e) return mime;
  return {};
}

// The display name wins unless it is blank; a blank name falls back to the last path component, as
// "/tmp/a.txt" gives "a.txt".
std::string Label(std::string_view name, std::string_view path) {
  if (!base::TrimSpace(name).empty()) return std::string(name);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Up to `cap` bytes from the start of a regular file; non-blocking so a FIFO cannot hang us.
std::optional<std::string> ReadHead(const std::string& path, size_t cap) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The buffer is sized to the cap and shrunk to what was read; a read error partway drops
  // everything read so far.
  std::string out(cap, '\0');
  size_t got = 0;
  while (got < cap) {
    ssize_t n = ::read(fd.get(), out.data() + got, cap - got);
    // A read interrupted by a signal is retried rather than treated as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

// A newline goes only between lines, so the first note in empty text starts at the very beginning.
void AppendLine(std::string& text, std::string_view line) {
  if (!text.empty()) text.push_back('\n');
  text.append(line);
}

void Convert(ResolvedAttachments& out, std::string_view name, const std::string& path) {
  const std::string label = Label(name, path);
  // A file that fails as an image (unknown extension, empty, or unreadable within the cap) falls
  // through to the text path.
  if (auto image = LoadImageAttachment(path)) {
    out.Images.push_back(*std::move(image));
    AppendLine(out.Text, "[image: " + label + "]");
    return;
  }
  AppendLine(out.Text, "[attached file: " + label + "]");
  std::string body = LoadTextAttachment(path);
  // An empty body, from a file that is unreadable, empty or binary, leaves only the note.
  if (!body.empty()) out.Text += "\n```\n" + body + "\n```";
}

// Trimming removes whitespace around the prompt too, so "  hi  " plus one note becomes
// "hi\n[attached file: …]".
void Finish(ResolvedAttachments& out) { out.Text = std::string(base::TrimSpace(out.Text)); }

}  // namespace

std::optional<agentchat::providers::ContentPart> LoadImageAttachment(const std::string& path) {
  std::string_view mime = ImageMIME(path);
  if (mime.empty()) return std::nullopt;
  auto bytes = base::ReadRegularFile(path, kAttachImageMaxBytes);
  if (!bytes || bytes->empty()) return std::nullopt;
  agentchat::providers::ContentPart part;
  part.Type = "image";
  part.MIME = std::string(mime);
  part.Data = base::Base64(*bytes);
  return part;
}

std::string LoadTextAttachment(const std::string& path) {
  auto head = ReadHead(path, kAttachTextMaxBytes);
  // A zero byte anywhere in the read head counts the file as binary.
  if (!head || head->empty() || std::memchr(head->data(), '\0', head->size()) != nullptr) return {};
  return *std::move(head);
}

ResolvedAttachments ResolveSendAttachments(std::string_view prompt, const std::vector<AttachmentSource>& attachments) {
  ResolvedAttachments out;
  out.Text = std::string(prompt);
  // With no attachments, the prompt is returned untrimmed.
  if (attachments.empty()) return out;
  for (const AttachmentSource& a : attachments) Convert(out, a.Name, a.Path);
  Finish(out);
  return out;
}

ResolvedAttachments ConvertQueuedAttachments(const std::vector<agentchat::Attachment>& attachments) {
  ResolvedAttachments out;
  if (attachments.empty()) return out;
  for (const agentchat::Attachment& a : attachments) Convert(out, a.Name, a.Path);
  Finish(out);
  return out;
}

void App::wireAgentAttachments() {
  resolveSendAttachments = [](const std::string& text, const std::vector<ui::agentchat::Attachment>& attached) {
    std::vector<AttachmentSource> sources;
    sources.reserve(attached.size());
    for (const auto& a : attached) sources.push_back({a.Name, a.Path});
    ResolvedAttachments r = ResolveSendAttachments(text, sources);
    return std::make_pair(std::move(r.Text), std::move(r.Images));
  };
  // The queued-prompt callback is installed only when an orchestrator exists.
  if (Orchestrator_) {
    Orchestrator_->ResolveQueuedAttachments = [](const std::vector<agentchat::Attachment>& stored) {
      ResolvedAttachments r = ConvertQueuedAttachments(stored);
      return std::make_pair(std::move(r.Text), std::move(r.Images));
    };
  }
}

}  // namespace kolu::app
