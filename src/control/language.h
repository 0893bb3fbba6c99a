#pragma once

namespace tarvik {

// The interface language, chosen once at start-up and kept for the whole run.
enum class Language { Chinese, English };

}  // namespace tarvik
