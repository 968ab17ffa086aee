// The standard headers most sources use, precompiled. Marked as a system header so that
// warnings inside the library stay as silent as when each source includes them itself.
#pragma once
#pragma GCC system_header

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>
