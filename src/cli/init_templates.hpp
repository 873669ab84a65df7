// The files that `kelo init` writes. Texts use LF; the writer turns them into CRLF.
#pragma once

#include <string_view>

namespace kelo::cli::templates {

extern const std::string_view kProjectYml;
extern const std::string_view kDefaultAgentYml;
extern const std::string_view kMainPipelineYml;
extern const std::string_view kWebSearchYml;
extern const std::string_view kWebScrapeYml;
extern const std::string_view kAgentsMd;
extern const std::string_view kPyprojectToml;
extern const std::string_view kPythonVersion;
extern const std::string_view kTelegramProjectYml;
extern const std::string_view kAssistantYml;
extern const std::string_view kReviewerYml;
extern const std::string_view kChatPipelineYml;
extern const std::string_view kBroadcastYml;
extern const std::string_view kGetWeatherPy;
extern const std::string_view kTranslatePy;
extern const std::string_view kEnvExample;

}  // namespace kelo::cli::templates
