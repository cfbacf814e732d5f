/*
 * Generates the OpenAPI description as a JSON tree and the HTML page that displays it.
 * openapi_document() walks the route table and places an operation() for each shown route under
 * its path and method; operation() in turn sorts the route's parameters into the parameter list or
 * the request body and describes each through param_schema(). docs_page() is independent of the
 * tree and only embeds the address from which the page loads it.
 */
#include "http/openapi.h"

#include <algorithm>
#include <cctype>

namespace platform::http {
namespace {

// Works character by character in one pass, so the '&' of an entity just written is not escaped
// again: "a<b" becomes "a&lt;b".
std::string html_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Handler "get_item" with path "/items/{id}" and method "GET" gives "get_item__items__id__get".
// Including path and method keeps the ids apart when one handler serves several routes.
std::string operation_id(const Route& route) {
  std::string id = route.handler_name;
  id += '_';
  for (char c : route.path) id += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  id += '_';
  for (char c : route.method) id += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return id;
}

Json param_schema(const ParamSpec& p) {
  Json schema;
  schema["title"] = title_from_handler_name(p.name);
  if (p.source == ParamSource::QueryList || p.source == ParamSource::FormList) {
    schema["type"] = "array";
    schema["items"] = Json{{"type", "string"}};
  } else if (p.source == ParamSource::FilePart) {
    schema["type"] = "string";
    schema["format"] = "binary";
  } else {
    schema["type"] = "string";
  }
  if (!p.description.empty()) schema["description"] = p.description;
  return schema;
}

Json operation(const Route& route) {
  Json op;
  if (!route.tag.empty()) op["tags"] = Json::array({route.tag});
  op["summary"] =
      route.summary.empty() ? title_from_handler_name(route.handler_name) : route.summary;
  op["operationId"] = operation_id(route);

  Json parameters = Json::array();
  Json form_properties = Json::object();
  Json form_required = Json::array();
  bool has_file = false;
  for (const auto& p : route.params) {
    // Skipped before either list is touched, so a hidden parameter also has no influence on the
    // body's media type or on whether the body is required.
    if (p.hidden) continue;
    if (p.source == ParamSource::Query || p.source == ParamSource::QueryList ||
        p.source == ParamSource::Header) {
      Json param;
      param["name"] = p.name;
      param["in"] = p.source == ParamSource::Header ? "header" : "query";
      param["required"] = p.required;
      if (!p.description.empty()) param["description"] = p.description;
      param["schema"] = param_schema(p);
      // Form style with explode means that the name is repeated for each value, as in
      // "tag=a&tag=b".
      if (p.source == ParamSource::QueryList) {
        param["style"] = "form";
        param["explode"] = true;
      }
      parameters.push_back(std::move(param));
    } else {
      // A single file part switches the whole body to multipart/form-data, since one media type is
      // declared for all the form fields together.
      has_file = has_file || p.source == ParamSource::FilePart;
      form_properties[p.name] = param_schema(p);
      if (p.required) form_required.push_back(p.name);
    }
  }
  if (!parameters.empty()) op["parameters"] = std::move(parameters);
  if (!form_properties.empty()) {
    // Taken before form_required is moved into the schema; the request body's "required" entry
    // below still needs the answer.
    const bool body_required = !form_required.empty();
    Json schema{{"type", "object"}, {"properties", std::move(form_properties)}};
    if (body_required) schema["required"] = std::move(form_required);
    const char* media = has_file ? "multipart/form-data" : "application/x-www-form-urlencoded";
    op["requestBody"] = Json{{"content", Json{{media, Json{{"schema", std::move(schema)}}}}},
                             {"required", body_required}};
  }
  // An empty schema accepts any JSON value, so the description promises nothing about the shape of
  // a reply.
  Json json_content{{"application/json", Json{{"schema", Json::object()}}}};
  Json responses;
  responses["200"] = Json{{"description", "Successful Response"}, {"content", json_content}};
  // Looks at the route's whole parameter list, hidden ones included, unlike the loop above.
  const bool validates = std::any_of(route.params.begin(), route.params.end(),
                                     [](const ParamSpec& p) { return p.required; });
  if (validates) {
    Json error_schema{{"type", "object"},
                      {"properties", Json{{"detail", Json{{"type", "string"}}}}}};
    responses["422"] =
        Json{{"description", "Validation Error: a required parameter is missing"},
             {"content", Json{{"application/json", Json{{"schema", error_schema}}}}}};
  }
  op["responses"] = std::move(responses);
  return op;
}

}  // namespace

Json openapi_document(const RouteTable& table, const ApiInfo& info) {
  Json doc;
  doc["openapi"] = "3.0.2";
  doc["info"] =
      Json{{"title", info.title}, {"description", info.description}, {"version", info.version}};
  if (!info.link_url.empty()) {
    doc["externalDocs"] = Json{{"description", info.link_text}, {"url", info.link_url}};
  }
  Json paths = Json::object();
  for (const auto& route : table.routes()) {
    if (!route.shown) continue;
    std::string method = route.method;
    for (auto& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Routes with the same path share one path entry, with a key for each method. OpenAPI wants
    // these keys in lower case. A later route with the same path and method replaces the earlier
    // one.
    paths[route.path][method] = operation(route);
  }
  doc["paths"] = std::move(paths);
  if (info.bearer_auth) {
    doc["components"] =
        Json{{"securitySchemes",
              Json{{"HTTPBearer",
                    Json{{"type", "http"},
                         {"scheme", "bearer"},
                         {"description", "An API key, sent as Authorization: Bearer <key>"}}}}}};
    // Set at the top level, the requirement covers every operation, as operation() writes no
    // "security" of its own. The inner empty array is the list of scopes, which a bearer scheme
    // has no use for here.
    doc["security"] = Json::array({Json{{"HTTPBearer", Json::array()}}});
  }
  return doc;
}

std::string docs_page(const std::string& title, const std::string& openapi_url,
                      const std::string& assets_prefix) {
  // The title is plain text and is escaped for HTML. `assets_prefix` is joined directly to the
  // file names, so it has to bring its own final slash: "/docs/" gives "/docs/swagger-ui.css".
  const std::string t = html_escape(title);
  return "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n"
         "<link type=\"text/css\" rel=\"stylesheet\" href=\"" +
         assets_prefix +
         "swagger-ui.css\">\n"
         "<title>" +
         t +
         " - Swagger UI</title>\n</head>\n<body>\n<div id=\"swagger-ui\"></div>\n"
         "<script src=\"" +
         assets_prefix +
         "swagger-ui-bundle.js\"></script>\n"
         "<script>\nconst ui = SwaggerUIBundle({\n  url: '" +
         openapi_url +
         "',\n"
         "  dom_id: '#swagger-ui',\n  layout: 'BaseLayout',\n  deepLinking: true,\n"
         "  showExtensions: true,\n  showCommonExtensions: true,\n"
         "  presets: [SwaggerUIBundle.presets.apis, SwaggerUIBundle.SwaggerUIStandalonePreset],\n"
         "});\n</script>\n</body>\n</html>\n";
}

}  // namespace platform::http
