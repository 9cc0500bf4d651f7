// The Cursor adapter's files reach the shared text helpers as `text::`.
#pragma once

#include "text.hpp"
