#pragma once
// Inside the web view package: making the page object of a new target.

#include <memory>

#include "platform/webview/chromium.h"
#include "platform/webview/webview.h"

namespace kolu::webview {

Result<std::shared_ptr<WebView::Impl>> NewViewImpl(std::shared_ptr<Chromium::Connection> conn, const std::string& url,
                                                   int width, int height);

}  // namespace kolu::webview
