// The notification inbox and the small notification helpers the bell popover and the
// shortcuts share.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "model/model.h"
#include "ui/shell/callbacks.h"
#include "ui/shell/state.h"

namespace kolu::ui::shell {

// Entries whose lowered title or body contains the trimmed, lowered query, in list order.
std::vector<model::Notification> FilterNotifications(const std::vector<model::Notification>& list,
                                                     std::string_view query);
// The filter and the unread-only switch applied together.
std::vector<model::Notification> VisibleNotifications(const State& s);
// The unread entry with the latest time; of equal times the first in the list.
std::optional<model::Notification> LatestUnread(const std::vector<model::Notification>& list);
// Marks it read, reports it, selects its workspace and its tabs.
void OpenNotification(State& s, const Callbacks& cb, model::Notification note);
// "today", "yesterday" or "earlier" by the local calendar date.
std::string NotificationBucket(model::Time t, model::Time now);
std::string BucketLabel(std::string_view bucket);
// The short age: "Just now", "5m ago", … then the date from seven days on.
std::string RelativeTimeLabel(model::Time t, model::Time now);

}  // namespace kolu::ui::shell
