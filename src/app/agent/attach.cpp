/*
 * Turns composer attachments into prompt content. Image files with a known extension become base64
 * image parts and an "[image: label]" line. Other regular files add an "[attached file: label]"
 * line, followed by a fenced copy of their head when it holds no NUL byte. ResolveSendAttachments
 * serves a fresh send, placing the prompt first, and ConvertQueuedAttachments serves a queued
 * prompt's stored attachments; WireAgentAttachments installs both as hooks. A paste reads the
 * clipboard on a task, stores the PNG in the cache folder under a hash name and posts it as a chip
 * on the UI thread, while old pasted images are pruned during wiring.
 */
#include "app/agent/attach.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "agentchat/engine/orchestrator.h"
#include "app/agent/agent_area.h"
#include "atomicfile/atomicfile.h"
#include "base/file_read.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "crypto/sha256.h"
#include "perf/cache_dir.h"
#include "perf/gosafe.h"
#include "ui/agentchat/composer.h"
#include "ui/agentchat/state.h"

namespace kolu::app {
namespace {

// Picks the type from the last extension of the base name, compared in lower case: "shots/A.PNG"
// gives ".png" and so "image/png", while "v2.d/file" has no dot in "file" and gives empty, so it
// is not treated as an image.
std::string_view ImageMIME(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  const std::string ext = base::ToLowerASCII(base.substr(dot));
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kTypes = {{{".png", "image/png"},
                                                                                           {".jpg", "image/jpeg"},
                                                                                           {".jpeg", "image/jpeg"},
                                                                                           {".gif", "image/gif"},
                                                                                           {".webp", "image/webp"}}};
  for (const auto& [e, mime] : kTypes)
    if (ext == e) return mime;
  return {};
}

// Falls back to the path's last component when the name is blank: name "  " with "/tmp/x.log"
// gives "x.log".
std::string Label(std::string_view name, std::string_view path) {
  if (!base::TrimSpace(name).empty()) return std::string(name);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Up to `cap` bytes from the start of a regular file; non-blocking so a FIFO cannot hang us.
std::optional<std::string> ReadHead(const std::string& path, size_t cap) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.Valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The buffer starts at cap bytes and is cut down to what was read; reads loop until cap or end
  // of file, and EINTR retries.
  std::string out(cap, '\0');
  size_t got = 0;
  while (got < cap) {
    ssize_t n = ::read(fd.get(), out.data() + got, cap - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

void AppendLine(std::string& text, std::string_view line) {
  // The newline goes only between lines, so the first line does not start with a blank.
  if (!text.empty()) text.push_back('\n');
  text.append(line);
}

void Convert(ResolvedAttachments& out, std::string_view name, const std::string& path) {
  const std::string label = Label(name, path);
  if (auto image = LoadImageAttachment(path)) {
    out.Images.push_back(*std::move(image));
    AppendLine(out.Text, "[image: " + label + "]");
    return;
  }
  AppendLine(out.Text, "[attached file: " + label + "]");
  std::string body = LoadTextAttachment(path);
  // An empty, binary or unreadable file leaves just its marker line.
  if (!body.empty()) out.Text += "\n```\n" + body + "\n```";
}

// Trimming drops the leading newline that the first attachment adds after an empty prompt.
void Finish(ResolvedAttachments& out) { out.Text = std::string(base::TrimSpace(out.Text)); }

}  // namespace

std::optional<agentchat::providers::ContentPart> LoadImageAttachment(const std::string& path) {
  std::string_view mime = ImageMIME(path);
  if (mime.empty()) return std::nullopt;
  // A failed or empty read returns nullopt, so Convert falls back to treating the path as text.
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
  // A NUL byte anywhere in the head counts as binary, which gives the same empty result as an
  // unreadable file.
  if (!head || head->empty() || std::memchr(head->data(), '\0', head->size()) != nullptr) return {};
  return *std::move(head);
}

ResolvedAttachments ResolveSendAttachments(std::string_view prompt, const std::vector<AttachmentSource>& attachments) {
  ResolvedAttachments out;
  out.Text = std::string(prompt);
  // With no attachments the prompt comes back untrimmed; with any, the whole text is trimmed.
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

// Returns nullopt, not an error, when the clipboard has no owner, offers text, offers no PNG or
// yields empty data. The name takes the first 16 hex digits of the SHA-256, so pasting the same
// image twice writes the same path.
Result<std::optional<std::string>> SavePastedImage(const clipboard::ReaderOptions& options, const std::string& dir) {
  auto reader = clipboard::Reader::New(options);
  if (!reader) return std::unexpected(reader.error());
  auto targets = (*reader)->Targets();
  if (!targets) {
    if (targets.error().Is(clipboard::kNoOwner)) return std::nullopt;
    return std::unexpected(targets.error());
  }
  if (clipboard::OffersText(*targets) || std::ranges::find(*targets, clipboard::kPNG) == targets->end())
    return std::nullopt;
  auto png = (*reader)->Read(clipboard::kPNG);
  if (!png) return std::unexpected(png.error());
  if (png->empty()) return std::nullopt;
  std::string path = dir + "/pasted-" + crypto::Sha256Hex(*png).substr(0, 16) + ".png";
  if (auto st = atomicfile::WriteFile(path, *png, 0600); !st) return std::unexpected(st.error());
  return path;
}

void PrunePastedImages(const std::string& dir, std::filesystem::file_time_type before) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code item;
    // is_regular_file follows links, so symlinks are excluded separately and never removed; an
    // entry whose time cannot be read is skipped.
    if (!entry.is_regular_file(item) || entry.is_symlink(item)) continue;
    if (entry.last_write_time(item) < before && !item) std::filesystem::remove(entry.path(), item);
  }
}

// composer paste: the clipboard is read on a task (the owner may take up to its deadline); a
// saved image joins the chips on the UI thread, each path once as with dropped files.
void AgentArea::PasteComposerImage() {
  // exchange sets the flag and refuses a second paste while one runs; Done clears it on every exit
  // from the task.
  if (core_.headless || !agent_ui_ || paste_image_running_.exchange(true)) return;
  perf::GoSafe(core_.tasks, "composer.paste-image", nullptr, [this] {
    struct Done {
      std::atomic<bool>& flag;
      ~Done() { flag.store(false); }
    } done{paste_image_running_};
    auto dir = perf::UserCacheDir(kPastedImagesFolder);
    Result<std::optional<std::string>> saved =
        dir ? SavePastedImage({}, *dir) : Result<std::optional<std::string>>(std::unexpected(dir.error()));
    if (!saved) {
      core_.log("composer: paste image: " + saved.error().Message());
      return;
    }
    if (!*saved) return;
    core_.ui.Post([this, path = **saved] {
      // The pane may have been dropped before the posted step runs.
      if (!agent_ui_) return;
      auto& chips = agent_ui_->Attachments;
      if (std::ranges::none_of(chips, [&](const ui::agentchat::Attachment& a) { return a.Path == path; }))
        chips.push_back(ui::agentchat::AttachmentForPath(path));
      core_.ui.Invalidate();
    });
  });
}

void AgentArea::WireAgentAttachments() {
  // The pane's chips are reduced to name and path before conversion.
  resolveSendAttachments = [](const std::string& text, const std::vector<ui::agentchat::Attachment>& attached) {
    std::vector<AttachmentSource> sources;
    sources.reserve(attached.size());
    for (const auto& a : attached) sources.push_back({a.Name, a.Path});
    ResolvedAttachments r = ResolveSendAttachments(text, sources);
    return std::make_pair(std::move(r.Text), std::move(r.Images));
  };
  if (!core_.headless) {
    // Pruning runs on a task in the GUI only and removes pasted images older than
    // kPastedImageMaxAge.
    perf::GoSafe(core_.tasks, "composer.prune-pasted", nullptr, [] {
      if (auto dir = perf::UserCacheDir(kPastedImagesFolder))
        PrunePastedImages(*dir, std::filesystem::file_time_type::clock::now() - kPastedImageMaxAge);
    });
  }
  // The orchestrator exists only if WireAgent ran first; queued prompts then resolve their
  // attachments the same way, but without prompt text.
  if (orchestrator_) {
    orchestrator_->ResolveQueuedAttachments = [](const std::vector<agentchat::Attachment>& stored) {
      ResolvedAttachments r = ConvertQueuedAttachments(stored);
      return std::make_pair(std::move(r.Text), std::move(r.Images));
    };
  }
}

}  // namespace kolu::app
