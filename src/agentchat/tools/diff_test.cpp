#include "agentchat/tools/diff.h"

#include <gtest/gtest.h>
