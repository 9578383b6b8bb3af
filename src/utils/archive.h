// Archives for the file explorer's compress and decompress: zip, tar (plain, gzip, bzip2,
// xz, lz4, snappy framing) and, for reading only, rar. The format follows the end of the
// archive's name.
//
// Extraction never writes outside the destination folder: entry names with ".." elements
// or absolute names, symbolic links that lead out, hard links to anything but an entry
// already extracted, and writes through a link are refused; device files, pipes and
// sockets are skipped; nothing that exists is overwritten.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace larimo::utils {

// "not support file format, only zip,tar,gz,tgz,bz2,tbz2,xz,txz,lz4,tlz4,sz supported"
extern const Error& ErrFileFormat;

// Writes `sources` (files, and folders with their contents, each under its base name) into
// a new archive at `archivePath`. The name's extension, lower-cased, must be an archive
// name; the format then follows the name exactly (".tar.gz"/".tgz", ".zip", ...). An
// existing archive file is refused ("file already exists: %s"); a missing parent folder
// is made. A failed write leaves no archive behind.
Status Archive(const std::vector<std::string>& sources, const std::string& archivePath);

// Extracts the archive into `destination` (made when missing). The extension is taken as
// written and must be an archive name or ".rar". Stops with "file already exists: %s" at
// the first entry whose target exists, and with "illegal file path: %s" at the first entry
// that would leave the destination.
Status Unarchive(const std::string& archivePath, const std::string& destination);

// The extension from the last "." on ("" without one).
std::string_view Extension(std::string_view path);

}  // namespace larimo::utils
