// The "mail" route: the list, one message taken apart, and the actions
// compose, mark all read, delete all and delete.
#include <unistd.h>

#include <cerrno>
#include <set>

#include "core/app.h"
#include "core/files.h"
#include "core/json.h"
#include "core/routes.h"
#include "mail/compose.h"
#include "mail/list_cache.h"
#include "mail/messages.h"
#include "mail/store.h"

namespace {

// Deletes one file of the mail folder; one that is gone already counts as deleted.
std::string removeMailFile(const App& a, const std::string& name) {
  std::string path = joinPath(mailDir(a), name);
  // An unlink that fails with ENOENT still counts as done, so deleting a message that is already
  // gone is not an error.
  if (unlink(path.c_str()) == 0 || errno == ENOENT) return "";
  return "couldn't delete " + path + ": " + errnoText(errno);
}

std::string readCompose(const Json& obj, ComposeReq& req) {
  // A null or absent Compose leaves `req` at its defaults and returns no error; mailCompose then
  // judges the empty request.
  if (!obj.is_object()) return obj.is_null() ? "" : "json: cannot unmarshal " + jsonTypeName(obj) + " into field Compose";
  FieldReader fr(obj);
  fr.str("From", req.From);
  fr.str("To", req.To);
  fr.str("Cc", req.Cc);
  fr.str("Bcc", req.Bcc);
  fr.str("Subject", req.Subject);
  fr.str("Body", req.Body);
  fr.boolean("HTML", req.HTML);
  fr.boolean("Real", req.Real);
  // The first field error stops the read before any file is looked at.
  if (!fr.err.empty()) return fr.err;
  const Json* files = findKey(obj, "Files");
  if (!files || files->is_null()) return "";
  if (!files->is_array()) return "json: cannot unmarshal " + jsonTypeName(*files) + " into field Files";
  for (auto& f : *files) {
    ComposeFile cf;
    if (!f.is_object()) {
      // Null entries in Files are skipped rather than refused.
      if (f.is_null()) continue;
      return "json: cannot unmarshal " + jsonTypeName(f) + " into field Files";
    }
    FieldReader ff(f);
    ff.str("Name", cf.Name);
    ff.str("Type", cf.Type);
    ff.str("Data", cf.Data);
    if (!ff.err.empty()) return ff.err;
    req.Files.push_back(std::move(cf));
  }
  return "";
}

std::string mailAction(App& a, const std::string& body) {
  Json j;
  std::string err = parseJsonObjectBody(body, j);
  if (!err.empty()) return err;
  std::string action, id;
  FieldReader fr(j);
  fr.str("Action", action);
  fr.str("ID", id);
  if (!fr.err.empty()) return fr.err;
  if (action == "compose") {
    ComposeReq req;
    const Json* c = findKey(j, "Compose");
    if (c) err = readCompose(*c, req);
    return err.empty() ? mailCompose(a, req) : err;
  }
  if (action == "readall") {
    std::vector<std::string> ids;
    // Only the messages listed at this moment are marked; any that arrive afterwards stay unread.
    for (auto& m : mailList(a)) ids.push_back(m.ID);
    return markRead(a, ids);
  }
  if (action == "deleteall") {
    std::string first;
    // Deletion goes on past a failure, and only the first error is kept for the answer.
    for (auto& m : mailList(a)) {
      std::string e = removeMailFile(a, m.ID + ".eml");
      if (first.empty()) first = e;
    }
    // The read state goes last, and its error shows only when every message file was deleted.
    std::string e = removeMailFile(a, ".read.json");
    return first.empty() ? e : first;
  }
  if (action == "delete") {
    // The id is checked before it becomes part of a file name.
    if (!validMailId(id)) return "invalid message id";
    return removeMailFile(a, id + ".eml");
  }
  return "unknown action";
}

ApiResult mailEndpoint(App& a, const Request& r, const std::vector<std::string>& parts) {
  if (r.method == "GET") {
    if (parts.size() >= 2) {
      MailFull m;
      // Any path part after the route selects one message, and the query files=1 is passed on as a
      // flag.
      std::string err = mailGet(a, parts[1], r.query("files") == "1", m);
      return err.empty() ? ApiResult::ok(toJson(std::move(m))) : ApiResult::fail(err);
    }
    // The list comes already encoded from the cache, so no message is decoded again.
    return ApiResult::okEncoded(cachedMailListJson(a));
  }
  // Every method other than GET is taken as an action.
  std::string err = mailAction(a, r.body());
  return err.empty() ? ApiResult::ok(okResp()) : ApiResult::fail(err);
}

}  // namespace

static RouteRegistrar mailRoute("mail", true, mailEndpoint);
