/*
 * Fills a handler's arguments from a request by walking the route's parameters and looking each
 * one up in the place its source names. The connection first asks whether the route takes a form,
 * to choose a sink that keeps the body, and binds once the body has been received. Form values
 * come from the sink's multipart parts or its plain fields, and the sink is discarded after
 * binding, so files must be shared with the arguments.
 */
#include "http/argument_binding.h"

#include <memory>
#include <utility>
#include <vector>

#include "http/form_data.h"

namespace platform::http::detail {

// Stops at the first required parameter that is missing, so on a refusal the arguments may be
// partly filled.
std::string bind_arguments(const Route& route, const RequestLine& request, BodySink& body,
                           const std::filesystem::path& upload_dir, Arguments& args) {
  const auto query = parse_url_encoded(request.query);
  // Returns a pointer into the given pairs, null when the name is absent.
  auto last_of = [](const auto& pairs, const std::string& name) -> const std::string* {
    const std::string* found = nullptr;
    for (const auto& [k, v] : pairs) {
      if (k == name) found = &v;
    }
    return found;
  };
  std::vector<FormPart>* parts = body.parts();
  auto last_part = [&](const std::string& name) -> FormPart* {
    FormPart* found = nullptr;
    if (!parts) return nullptr;
    for (auto& p : *parts) {
      if (p.head.name == name) found = &p;
    }
    return found;
  };

  // A part's text: a file part's bytes when the client sent the field as a file.
  auto text_of = [](const FormPart& part) {
    if (part.file) return UploadedFile{"", "", part.file->path(), part.file->size()}.read();
    return part.text;
  };

  for (const auto& p : route.params) {
    switch (p.source) {
      case ParamSource::Query: {
        // Presence is what counts here: "?q=" satisfies a required q with an empty text, unlike a
        // form field.
        if (const std::string* value = last_of(query, p.name)) {
          args.set_text(p.name, *value);
        } else if (p.required) {
          return "Missing required query parameter '" + p.name + "'";
        }
        break;
      }
      case ParamSource::QueryList: {
        std::vector<std::string> values;
        for (const auto& [k, v] : query) {
          if (k == p.name) values.push_back(v);
        }
        if (values.empty() && p.required) {
          return "Missing required query parameter '" + p.name + "' (give it at least once)";
        }
        // An optional list with no values is still set, as an empty list, while an absent optional
        // single value is left unset.
        args.set_list(p.name, std::move(values));
        break;
      }
      case ParamSource::FormField: {
        // An empty form field counts as missing.
        std::string value;
        // The last value is chosen before the check for emptiness, so "a=1&a=" counts as missing.
        if (FormPart* part = last_part(p.name)) {
          value = text_of(*part);
        } else if (const std::string* field = last_of(body.fields(), p.name)) {
          value = *field;
        }
        if (!value.empty()) {
          args.set_text(p.name, std::move(value));
        } else if (p.required) {
          return "Missing required form field '" + p.name + "'";
        }
        break;
      }
      case ParamSource::FormList: {
        std::vector<std::string> values;
        if (parts) {
          for (auto& part : *parts) {
            if (part.head.name != p.name) continue;
            if (std::string value = text_of(part); !value.empty()) {
              values.push_back(std::move(value));
            }
          }
        } else {
          for (const auto& [k, v] : body.fields()) {
            if (k == p.name && !v.empty()) values.push_back(v);
          }
        }
        // Empty values were already left out, so "a=&a=" fails a required list.
        if (values.empty() && p.required) {
          return "Missing required form field '" + p.name + "' (give it at least once)";
        }
        args.set_list(p.name, std::move(values));
        break;
      }
      case ParamSource::Header: {
        const std::string* found = nullptr;
        for (const auto& [name, value] : request.headers) {
          // Header names are compared without regard to case, which the exact match of last_of
          // would not do.
          if (iequals(name, p.name)) found = &value;
        }
        if (found) {
          args.set_text(p.name, *found);
        } else if (p.required) {
          return "Missing required header '" + p.name + "'";
        }
        break;
      }
      case ParamSource::FilePart: {
        FormPart* part = last_part(p.name);
        if (!part) {
          if (p.required) {
            return "Missing required file part '" + p.name +
                   "' (send it in a multipart/form-data body)";
          }
          break;
        }
        if (!part->file) {
          // A plain field given where a file is expected: its text is the file's content.
          part->file = std::make_shared<TemporaryFile>(upload_dir);
          part->file->write(part->text);
          part->file->close();
        }
        // Shares ownership, so the file outlives the sink and its path stays usable while the
        // handler runs.
        args.keep(part->file);
        args.set_file(p.name,
                      UploadedFile{part->head.filename.value_or(""), part->head.content_type,
                                   part->file->path(), part->file->size()});
        break;
      }
    }
  }
  return {};
}

// A new form source must be listed here too, or the connection discards the body before binding
// can look at it.
bool takes_form(const Route& route) {
  for (const auto& p : route.params) {
    if (p.source == ParamSource::FormField || p.source == ParamSource::FormList ||
        p.source == ParamSource::FilePart) {
      return true;
    }
  }
  return false;
}

}  // namespace platform::http::detail
