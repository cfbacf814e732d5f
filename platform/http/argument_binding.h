// Binding a request's arguments to its route's parameters: query parameters from the query
// string, form fields and file parts from the body as its sink kept them. The last of repeated
// values counts, except for a repeated query parameter or form field declared as a list, whose
// values are kept in order; an empty form field counts as missing (in a list: is left out).
//
// Thread safety: the functions are reentrant; the sink and the arguments they are given belong
// to the one request.
#pragma once

#include <filesystem>
#include <string>

#include "http/messages.h"
#include "http/routes.h"
#include "http/upload_sink.h"

namespace platform::http::detail {

// Binds the route's parameters from the query string and the body; returns the detail of a 422
// refusal, or an empty text. The temporary files of the bound file parts are kept alive by
// `args`; a plain field given for a file part becomes a file in `upload_dir`. Throws
// std::system_error when an upload cannot be read or stored.
std::string bind_arguments(const Route& route, const RequestLine& request, BodySink& body,
                           const std::filesystem::path& upload_dir, Arguments& args);

// True when some parameter of the route comes from a form body.
bool takes_form(const Route& route);

}  // namespace platform::http::detail
