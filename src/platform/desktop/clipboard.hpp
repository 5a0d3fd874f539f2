// The desktop clipboard (the X CLIPBOARD selection), read through xclip. Each read asks the
// selection's owner for one target; what the owner does not offer reads as none.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace halcyra::platform {

// The targets the clipboard's owner offers ("TARGETS"), empty when nobody owns the clipboard.
// Every read below throws util::Error with a clear text when there is no X display to ask
// (DISPLAY unset or not answering) or xclip is not installed.
std::vector<std::string> clipboard_targets();

// The bytes of one target, none when the owner does not offer it or did not answer in time.
std::optional<std::string> read_clipboard_target(const std::string& target);

// The copied files and folders: the local paths of the "text/uri-list" target (file URIs
// decoded, comments and other schemes left out), then those of GNOME's
// "x-special/gnome-copied-files" not listed yet, in order; empty when there are none.
std::vector<std::string> clipboard_file_list();

// The copied image as PNG bytes ("image/png"), none when there is none.
std::optional<std::string> clipboard_png();

// The copied text as UTF-8 ("UTF8_STRING", else "text/plain;charset=utf-8"), none when the
// clipboard holds no text.
std::optional<std::string> clipboard_text();

// The three readers above given the TARGETS list the caller read once: a caller that looks
// for several kinds of content saves a round trip to the owner for each.
std::vector<std::string> clipboard_file_list(const std::vector<std::string>& targets);
std::optional<std::string> clipboard_png(const std::vector<std::string>& targets);
std::optional<std::string> clipboard_text(const std::vector<std::string>& targets);

// Takes the clipboard with these bytes as the one target ("UTF8_STRING" for text,
// "text/html"): halcyra-clipboard, a program of our own started for the copy, keeps offering
// them in the background until another program takes the clipboard, answering TARGETS,
// TIMESTAMP and that target and refusing every other. Throws util::Error with a clear text
// when there is no display or the display does not answer.
void write_clipboard(const std::string& target, const std::string& bytes);

// Takes the clipboard for these targets, calls `taken` once this process owns it, then serves
// it on the calling thread until another program takes the clipboard or the display goes:
// the body of halcyra-clipboard. Throws util::Error before `taken` when it cannot be taken.
void serve_clipboard(const std::vector<std::pair<std::string, std::string>>& contents,
                     const std::function<void()>& taken);

// Takes the clipboard with copied files and folders (absolute paths), offered as the
// freedesktop "text/uri-list" (one file URI a line, CR LF endings) and as GNOME's
// "x-special/gnome-copied-files" ("copy", then one URI a line). This process owns the
// clipboard itself: a thread of its own serves both forms
// until another program takes the clipboard or the process ends. Throws util::Error with a
// clear text when there is no display or the display refuses.
void write_clipboard_files(const std::vector<std::string>& paths);

}  // namespace halcyra::platform
