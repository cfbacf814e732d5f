// MIME messages with GMime: the From, To, Cc, Date and Subject lines, a blank line, then the
// text body (all inline text/plain parts; else the inline HTML parts as text). Every other leaf
// part, and every attached message, is an attachment; signatures are left out.
#include <gmime/gmime.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "documents/extractors.h"
#include "text_splitter/utf8.h"

namespace platform::documents::detail {
namespace {

// A Ref takes over one reference and drops it when it goes out of scope, so wrap only objects this
// code owns, such as new streams, the parser and the constructed message. Pointers from GMime
// getters are borrowed and stay raw.
struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using Ref = std::unique_ptr<T, Unref>;

struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFree>;

// GMime's global state (its character set tables and default options, only read afterwards) is
// set up once, before any thread parses. From then on GMime's own functions may be called from
// any thread; its objects (parser, stream, message) may not be shared between threads, and each
// parse here makes its own, so parses run in parallel.
void init_gmime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

std::string valid(const char* s) {
  if (!s) return {};
  const std::string_view view(s);
  return text::is_valid_utf8(view) ? std::string(view) : text::drop_invalid_utf8(view);
}

std::string addresses(InternetAddressList* list) {
  if (!list || internet_address_list_length(list) == 0) return {};
  // The string is newly allocated and freed by GString_. FALSE asks for readable names instead of
  // the encoded header form.
  GString_ text(internet_address_list_to_string(list, nullptr, FALSE));
  return valid(text.get());
}

// The decoded content of a leaf part.
std::string part_bytes(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (!content) return {};
  Ref<GMimeStream> stream(g_mime_stream_mem_new());
  // Writing the wrapper out undoes the transfer encoding, so a base64 part arrives as its original
  // bytes.
  g_mime_data_wrapper_write_to_stream(content, stream.get());
  GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
  // The array belongs to the stream, so its bytes are copied before the stream is released on
  // return.
  return array ? std::string(reinterpret_cast<const char*>(array->data), array->len)
               : std::string();
}

// A text part's content in UTF-8, as g_mime_text_part_get_text() gives it (converted from the
// charset it names), but whole: that function ends the text at the first NUL byte, which a
// quoted-printable or base64 body may well hold ("=00").
std::string text_part_text(GMimeTextPart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
  if (!content) return {};
  Ref<GMimeStream> memory(g_mime_stream_mem_new());
  const char* charset = g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset");
  Ref<GMimeFilter> filter(charset ? g_mime_filter_charset_new(charset, "utf-8") : nullptr);
  if (filter) {
    Ref<GMimeStream> filtered(g_mime_stream_filter_new(memory.get()));
    g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered.get()), filter.get());
    g_mime_data_wrapper_write_to_stream(content, filtered.get());
    g_mime_stream_flush(filtered.get());
  } else {
    g_mime_data_wrapper_write_to_stream(content, memory.get());
  }
  GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(memory.get()));
  if (!array) return {};
  std::string text(reinterpret_cast<const char*>(array->data), array->len);
  std::erase(text, '\0');
  if (!text::is_valid_utf8(text)) text::drop_invalid_utf8_in_place(text);
  return text;
}

// Unlike part_bytes, this writes the message out whole, headers included, so that the result is a
// mail file in its own right.
std::string message_bytes(GMimeMessage* message) {
  Ref<GMimeStream> stream(g_mime_stream_mem_new());
  g_mime_object_write_to_stream(GMIME_OBJECT(message), nullptr, stream.get());
  GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
  return array ? std::string(reinterpret_cast<const char*>(array->data), array->len)
               : std::string();
}

// The last component of a file name a client sent, which may carry a path.
std::string final_component(std::string name) {
  // Both separators count, whatever the sender's system: "C:\docs\a.pdf" gives "a.pdf". A name
  // ending in a separator gives an empty string.
  const auto cut = name.find_last_of("/\\");
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

bool is_type(GMimeObject* object, const char* type, const char* subtype) {
  GMimeContentType* content_type = g_mime_object_get_content_type(object);
  return content_type && g_mime_content_type_is_type(content_type, type, subtype);
}

struct Parsed {
  std::string headers;
  std::vector<std::string> plain;
  std::vector<std::string> html;
  std::vector<MailAttachment> attachments;
};

Parsed parse(std::string_view bytes, const Budget& budget) {
  Ref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
  Ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  Ref<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!message) throw ExtractionFailed("corrupt e-mail: no message could be read");

  Parsed out;
  auto line = [&](const char* name, const std::string& value) {
    if (!value.empty()) out.headers += std::string(name) + ": " + value + "\n";
  };
  line("From", addresses(g_mime_message_get_from(message.get())));
  line("To", addresses(g_mime_message_get_to(message.get())));
  line("Cc", addresses(g_mime_message_get_cc(message.get())));
  line("Date", valid(g_mime_object_get_header(GMIME_OBJECT(message.get()), "Date")));
  line("Subject", valid(g_mime_message_get_subject(message.get())));

  // Depth first, without recursion: a hostile message may nest parts deeply.
  std::vector<GMimeObject*> pending;
  if (GMimeObject* body = g_mime_message_get_mime_part(message.get())) pending.push_back(body);
  std::size_t unnamed = 0;
  while (!pending.empty()) {
    budget.check_time();
    GMimeObject* object = pending.back();
    pending.pop_back();
    if (GMIME_IS_MULTIPART(object)) {
      GMimeMultipart* multipart = GMIME_MULTIPART(object);
      for (int i = g_mime_multipart_get_count(multipart) - 1; i >= 0; --i) {
        if (GMimeObject* child = g_mime_multipart_get_part(multipart, i)) pending.push_back(child);
      }
      continue;
    }
    if (GMIME_IS_MESSAGE_PART(object)) {
      GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
      if (!inner) continue;
      std::string name = valid(g_mime_object_get_content_disposition_parameter(object, "filename"));
      if (name.empty()) {
        name = valid(g_mime_message_get_subject(inner));
        name = (name.empty() ? "message-" + std::to_string(++unnamed) : name) + ".eml";
      }
      out.attachments.push_back({final_component(name), message_bytes(inner)});
      continue;
    }
    if (!GMIME_IS_PART(object)) continue;
    GMimePart* part = GMIME_PART(object);
    if (is_type(object, "application", "pgp-signature") ||
        is_type(object, "application", "pkcs7-signature") ||
        is_type(object, "application", "x-pkcs7-signature")) {
      continue;
    }
    const char* filename = g_mime_part_get_filename(part);
    const bool attached = g_mime_part_is_attachment(part) || (filename && *filename);
    const bool plain = is_type(object, "text", "plain");
    const bool html = is_type(object, "text", "html");
    if (!attached && (plain || html) && GMIME_IS_TEXT_PART(object)) {
      (plain ? out.plain : out.html).push_back(text_part_text(GMIME_TEXT_PART(object)));
      continue;
    }
    std::string name = final_component(valid(filename));
    if (name.empty()) name = "attachment-" + std::to_string(++unnamed);
    out.attachments.push_back({std::move(name), part_bytes(part)});
  }
  return out;
}

}  // namespace

Mail parse_mail(std::string_view bytes, const Budget& budget) {
  init_gmime();
  Parsed parsed = parse(bytes, budget);
  Mail mail;
  mail.text = std::move(parsed.headers);
  std::string body;
  if (!parsed.plain.empty()) {
    for (const auto& piece : parsed.plain) {
      if (!body.empty() && body.back() != '\n') body.push_back('\n');
      body += text::decode_text_file(piece);
    }
  } else {
    for (const auto& piece : parsed.html) {
      if (!body.empty() && body.back() != '\n') body.push_back('\n');
      body += html_text(piece, budget, true);
    }
  }
  if (!body.empty()) {
    mail.text += "\n";
    append_text(mail.text, body, budget);
  }
  budget.check_text(mail.text.size());
  mail.attachments = std::move(parsed.attachments);
  return mail;
}

}  // namespace platform::documents::detail
