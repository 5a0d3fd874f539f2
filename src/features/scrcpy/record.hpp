// Recording a running mirroring session into a media file: the choice of the target path and
// container, and the start and stop of the recorder's ffmpeg (the recorder itself is
// scrcpy_stream/recorder.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app/app.hpp"

namespace halcyra::scrcpy {

// The path as given when it is not blank; else downloads/"scrcpy-<unix seconds>.<ext>", the
// extension being the trimmed format when it is a known container other than mp4, else "mp4".
std::string record_target_path(const std::optional<std::string>& path,
                               const std::optional<std::string>& format,
                               const std::filesystem::path& downloads);

// Starts the one recording of the process for the session that owns the recorder's streams.
// Answers the output path; throws util::Error with the user's text.
std::string start_recording(app::App& app, const std::string& scid, const std::string& target,
                            std::optional<std::uint64_t> seconds, bool stop_session,
                            const std::optional<std::string>& format);

// Ends the session's recording (joining its audio); answers its output path. Throws
// util::Error with the user's text when the session is not being recorded.
std::string stop_recording(app::App& app, const std::string& scid);

}  // namespace halcyra::scrcpy
