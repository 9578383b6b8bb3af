// The files of the stand-in's web application, served under "/static/web/0.1.0". The
// application logs in through the local API of the client that serves it, lists the
// user's devices, browses folders of this PC or of another device (through this PC) and
// downloads files.
#pragma once

#include <string>
#include <string_view>

namespace larimo::service {

struct WebFile {
  std::string_view name;  // "/index.html"
  std::string_view contentType;
  std::string_view body;
};

// The file of that name, or null.
const WebFile* FindWebFile(std::string_view name);

// A small PNG image that every user's avatar answers with.
std::string AvatarPng();

}  // namespace larimo::service
