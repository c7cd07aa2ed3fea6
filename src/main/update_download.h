// The file side of the self-update: the installer folder, the download in the slot, and the
// start of the installer. The page commands and the update benchmark share these functions.
//
// The installer folder lies in the temporary directory, which other users can usually write.
// It is made with mode 0700 and used only while it is a real directory owned by this user;
// every open of the installer goes through that checked folder without following links.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/result.h"

#include "main/download_slot.h"

namespace vetmo {

inline constexpr std::string_view kUnsafeFolderText = "update: unsafe installer folder";

// TMPDIR (when set and not empty), else /tmp, joined with "vetmo-update".
std::string installer_folder_path();

// Checks `filename`, creates the folder and an empty installer file, and stores a new download
// in the slot in place of any earlier one. Gives the file's path.
fw::Result<std::string> begin_download(DownloadSlot& slot, std::string_view filename,
                                       uint64_t total);

// Decodes one base64 chunk and appends it to the download's file. Gives the download as it
// stands afterwards. Bad base64 is refused before the slot or the file is touched; a failed
// open or write leaves `received` as it was.
fw::Result<ActiveDownload> append_chunk(DownloadSlot& slot, std::string_view data);

// Checks that the download is complete and starts its installer, not waited for; gives the
// installer's path. On success the slot is emptied, so the running installer is neither written
// to nor started again.
fw::Result<std::string> start_installer(DownloadSlot& slot);

}  // namespace vetmo
