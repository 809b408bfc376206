/*
 * Holds the icon artwork as compile-time data: a fixed array of 66 name and SVG fragment pairs,
 * plus one complete SVG document for the logo. The fragments are bare child elements with no root;
 * a caller must wrap each one in an svg root whose 24×24 view box and stroke settings they rely
 * on. Both accessors return views into constant storage, so the returned spans and string views
 * stay valid for the whole run of the program and need no copying or freeing. Lookup by name is
 * left to callers, which scan the array in its stored order.
 */
#include "theme/icon_table.h"

#include <array>

namespace kolu::theme {
namespace {

// Each fragment is drawn on a 24×24 grid with the root's stroke and no fill.
constexpr std::array<IconEntry, 66> kIcons{{
    {"files",
     R"(<path d="M8 3h7l4 4v11a1 1 0 0 1-1 1H8a1 1 0 0 1-1-1V4a1 1 0 0 1 1-1z"/><path d="M15 3v4h4"/><path d="M4 7v13a1 1 0 0 0 1 1h10"/>)"},
    {"documents",
     R"(<path d="M6 3h8l4 4v13a1 1 0 0 1-1 1H6a1 1 0 0 1-1-1V4a1 1 0 0 1 1-1z"/><path d="M14 3v4h4"/><path d="M8 12h7M8 16h7"/>)"},
    {"sourceControl",
     R"(<circle cx="6" cy="6" r="2"/><circle cx="6" cy="18" r="2"/><circle cx="18" cy="18" r="2"/><path d="M6 8v8M8 6h5a3 3 0 0 1 3 3v7"/>)"},
    {"runDebug", R"(<path d="M5 4l11 8-11 8z"/><circle cx="18" cy="18" r="3"/><path d="M18 13v2M21.5 18h-1"/>)"},
    {"agentChat",
     R"(<path d="M4 5h16a1 1 0 0 1 1 1v10a1 1 0 0 1-1 1h-9l-5 4v-4H4a1 1 0 0 1-1-1V6a1 1 0 0 1 1-1z"/><path d="M8 11h.01M12 11h.01M16 11h.01"/>)"},
    {"plugins",
     R"(<rect x="3" y="3" width="7" height="7" rx="1"/><rect x="14" y="3" width="7" height="7" rx="1"/><rect x="3" y="14" width="7" height="7" rx="1"/><path d="M17.5 14v7M14 17.5h7"/>)"},
    {"remote",
     R"(<rect x="3" y="4" width="18" height="12" rx="1"/><path d="M8 20h8M12 16v4"/><path d="M10 8l3 2-3 2"/>)"},
    {"supervisor", R"(<path d="M2 12s3.5-6 10-6 10 6 10 6-3.5 6-10 6S2 12 2 12z"/><circle cx="12" cy="12" r="3"/>)"},
    {"appHub",
     R"(<rect x="4" y="4" width="6" height="6" rx="1"/><rect x="14" y="4" width="6" height="6" rx="1"/><rect x="4" y="14" width="6" height="6" rx="1"/><rect x="14" y="14" width="6" height="6" rx="1"/>)"},
    {"notebook", R"(<rect x="5" y="3" width="14" height="18" rx="1"/><path d="M9 3v18M12 8h4M12 12h4"/>)"},
    {"workConsole", R"(<rect x="3" y="4" width="18" height="16" rx="2"/><path d="M3 8h18M7 12l2 2-2 2M11 16h5"/>)"},
    {"backup",
     R"(<rect x="3" y="4" width="18" height="4" rx="1"/><path d="M5 8v11a1 1 0 0 0 1 1h12a1 1 0 0 0 1-1V8M10 12h4"/>)"},
    {"account", R"(<circle cx="12" cy="8" r="4"/><path d="M4 21c0-4 4-6 8-6s8 2 8 6"/>)"},
    {"update", R"(<path d="M12 3v12M7 10l5 5 5-5M4 20h16"/>)"},
    {"settings",
     R"(<circle cx="12" cy="12" r="3"/><circle cx="12" cy="12" r="7"/><path d="M12 2v3M12 19v3M2 12h3M19 12h3M4.9 4.9L7 7M17 17l2.1 2.1M4.9 19.1L7 17M17 7l2.1-2.1"/>)"},
    {"search", R"(<circle cx="11" cy="11" r="7"/><path d="M20 20l-4-4"/>)"},
    {"command", R"(<path d="M9 6a3 3 0 1 0-3 3h12a3 3 0 1 0-3-3v12a3 3 0 1 0 3-3H6a3 3 0 1 0 3 3z"/>)"},
    {"sidebarLeft", R"(<rect x="3" y="4" width="18" height="16" rx="2"/><path d="M9 4v16"/>)"},
    {"sidebarRight", R"(<rect x="3" y="4" width="18" height="16" rx="2"/><path d="M15 4v16"/>)"},
    {"plus", R"(<path d="M12 5v14M5 12h14"/>)"},
    {"close", R"(<path d="M6 6l12 12M18 6L6 18"/>)"},
    {"terminal", R"(<rect x="3" y="4" width="18" height="16" rx="2"/><path d="M7 9l3 3-3 3M13 15h4"/>)"},
    {"folder", R"(<path d="M3 6a1 1 0 0 1 1-1h5l2 2h9a1 1 0 0 1 1 1v10a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1z"/>)"},
    {"folderOpen",
     R"(<path d="M3 18V6a1 1 0 0 1 1-1h5l2 2h7a1 1 0 0 1 1 1v2"/><path d="M3 18l3-8h15l-3 8a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1z"/>)"},
    {"file", R"(<path d="M6 3h8l5 5v12a1 1 0 0 1-1 1H6a1 1 0 0 1-1-1V4a1 1 0 0 1 1-1z"/><path d="M14 3v5h5"/>)"},
    {"gitBranch",
     R"(<circle cx="6" cy="5" r="2"/><circle cx="6" cy="19" r="2"/><circle cx="18" cy="6" r="2"/><path d="M6 7v10M18 8c0 4-4 5-10 9"/>)"},
    {"bell", R"(<path d="M6 16v-5a6 6 0 0 1 12 0v5l2 2H4z"/><path d="M10 21h4"/>)"},
    {"phone", R"(<rect x="7" y="2" width="10" height="20" rx="2"/><path d="M11 18h2"/>)"},
    {"globe", R"(<circle cx="12" cy="12" r="9"/><path d="M3 12h18M12 3c3 3 3 15 0 18M12 3c-3 3-3 15 0 18"/>)"},
    {"chevronRight", R"(<path d="M9 6l6 6-6 6"/>)"},
    {"chevronDown", R"(<path d="M6 9l6 6 6-6"/>)"},
    {"splitHorizontal", R"(<rect x="3" y="4" width="18" height="16" rx="2"/><path d="M12 4v16"/>)"},
    {"splitVertical", R"(<rect x="3" y="4" width="18" height="16" rx="2"/><path d="M3 12h18"/>)"},
    {"check", R"(<path d="M5 12l5 5 9-10"/>)"},
    {"warning", R"(<path d="M12 3l10 18H2z"/><path d="M12 10v4M12 17.5v.01"/>)"},
    {"error", R"(<circle cx="12" cy="12" r="9"/><path d="M9 9l6 6M15 9l-6 6"/>)"},
    {"refresh", R"(<path d="M20 11a8 8 0 1 0-2.3 5.7"/><path d="M20 4v7h-7"/>)"},
    {"send", R"(<path d="M3 11l18-8-8 18-2-8z"/><path d="M11 13L21 3"/>)"},
    {"stop", R"(<rect x="6" y="6" width="12" height="12" rx="1"/>)"},
    {"sparkles",
     R"(<path d="M10 3l1.8 5.2L17 10l-5.2 1.8L10 17l-1.8-5.2L3 10l5.2-1.8z"/><path d="M18 15l.8 2.2L21 18l-2.2.8L18 21l-.8-2.2L15 18l2.2-.8z"/>)"},
    {"paperclip", R"(<path d="M20 11l-8 8a5 5 0 0 1-7-7l8-8a3.5 3.5 0 0 1 5 5l-8 8a2 2 0 0 1-3-3l7-7"/>)"},
    {"more", R"(<circle cx="12" cy="5" r="1"/><circle cx="12" cy="12" r="1"/><circle cx="12" cy="19" r="1"/>)"},
    {"shield", R"(<path d="M12 3l8 3v6c0 5-3.5 8-8 9-4.5-1-8-4-8-9V6z"/>)"},
    {"layout", R"(<rect x="3" y="4" width="18" height="16" rx="2"/><path d="M3 9h18M10 9v11"/>)"},
    {"play", R"(<path d="M7 4l13 8-13 8z"/>)"},
    {"pause", R"(<path d="M8 5v14M16 5v14"/>)"},
    {"stepOver", R"(<path d="M4 14a8 8 0 0 1 15-3"/><path d="M20 6v5h-5"/><circle cx="12" cy="19" r="1.5"/>)"},
    {"stepInto", R"(<path d="M12 3v11M8 10l4 4 4-4"/><circle cx="12" cy="19" r="1.5"/>)"},
    {"stepOut", R"(<path d="M12 14V3M8 7l4-4 4 4"/><circle cx="12" cy="19" r="1.5"/>)"},
    {"arrowLeft", R"(<path d="M19 12H5M11 6l-6 6 6 6"/>)"},
    {"arrowRight", R"(<path d="M5 12h14M13 6l6 6-6 6"/>)"},
    {"externalLink",
     R"(<path d="M14 4h6v6M20 4l-9 9"/><path d="M18 14v5a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1V7a1 1 0 0 1 1-1h5"/>)"},
    {"code", R"(<path d="M8 7l-5 5 5 5M16 7l5 5-5 5"/>)"},
    {"edit", R"(<path d="M4 20h4L19 9l-4-4L4 16z"/><path d="M13 7l4 4"/>)"},
    {"trash", R"(<path d="M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13"/>)"},
    {"pin", R"(<path d="M9 3h6l-1 6 3 3v2H7v-2l3-3z"/><path d="M12 14v7"/>)"},
    {"windowMin", R"(<path d="M6 12h12"/>)"},
    {"windowMax", R"(<rect x="6" y="6" width="12" height="12"/>)"},
    {"windowRestore", R"(<rect x="5" y="9" width="10" height="10"/><path d="M9 9V5h10v10h-4"/>)"},
    {"windowClose", R"(<path d="M7 7l10 10M17 7L7 17"/>)"},
    {"moreHorizontal",
     R"(<circle cx="5" cy="12" r="1"/><circle cx="12" cy="12" r="1"/><circle cx="19" cy="12" r="1"/>)"},
    {"mic", R"(<rect x="9" y="3" width="6" height="11" rx="3"/><path d="M5 11a7 7 0 0 0 14 0M12 18v3"/>)"},
    {"clock", R"(<circle cx="12" cy="12" r="9"/><path d="M12 7v5l3 2"/>)"},
    {"arrowUp", R"(<path d="M12 19V5M6 11l6-6 6 6"/>)"},
    {"wrench",
     R"(<path d="M15 4a5 5 0 0 0-4.6 6.9L4 17.3 6.7 20l6.4-6.4A5 5 0 0 0 20 9l-3 3-3-3 3-3a5 5 0 0 0-2-2z"/>)"},
    {"atSign", R"(<circle cx="12" cy="12" r="4"/><path d="M16 8v5a3 3 0 0 0 6 0v-1a10 10 0 1 0-4 8"/>)"},
}};

// A rounded tile in the brand's cyan with a stylised "k" and a cursor bar.
constexpr std::string_view kLogo =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="128" height="128" viewBox="0 0 128 128">
<defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1">
<stop offset="0" stop-color="#3CCBF4"/><stop offset="1" stop-color="#0B6E99"/></linearGradient></defs>
<rect x="8" y="8" width="112" height="112" rx="26" fill="url(#g)"/>
<path d="M42 32v64M42 68l30-30M54 58l26 38" fill="none" stroke="#FFFFFF" stroke-width="12" stroke-linecap="round" stroke-linejoin="round"/>
<rect x="84" y="84" width="16" height="10" rx="3" fill="#FFFFFF" fill-opacity="0.85"/>
</svg>)svg";

}  // namespace

// Returns a span over the whole array in table order. A name search over it stops at the first
// match, so a repeated name would only ever yield its earlier fragment.
std::span<const IconEntry> IconTable() { return kIcons; }
// Unlike the icon fragments, the logo is a standalone document with its own root, size and fills,
// and can be handed to a rasteriser as it is.
std::string_view LogoSvg() { return kLogo; }

}  // namespace kolu::theme
