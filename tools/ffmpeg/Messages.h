// What the player says to the user: on its own copy of stderr (the library's
// log lines, written to stderr, go to a log file), with every secret of the
// URL masked, FFmpeg's error lines included.
//
// Contract:
// - setSecrets() and openUserStream() once at the start, before any thread.
// - hideSecrets() and FFmpeg's log from any thread.
#pragma once

#include <stdio.h>

#include <string>

namespace localcache_play {

// The URL whose secrets (user info, query, fragment) are never shown.
void setSecrets(const std::string& url);

// Replaces every secret part of the URL in text by "***".
std::string hideSecrets(const std::string& text);

// Takes a copy of stderr for the user's messages; stderr itself when dup(2)
// fails. Before the library's log lines are sent elsewhere.
void openUserStream();

// The user's stream: stderr until openUserStream().
FILE* getUserStream();

// Sends FFmpeg's own messages, errors only, to the user's stream, masked, and
// keeps the last one for takeFfmpegError().
void routeFfmpegLog();

// FFmpeg's last error line, kept for the message of an open that fails: who
// logged it (a URLContext's protocol, a demuxer's name) and its text, masked.
struct FfmpegError {
    std::string source;
    std::string text;
};

// FFmpeg's last error line since the last call, and forgets it.
FfmpegError takeFfmpegError();

}  // namespace localcache_play
