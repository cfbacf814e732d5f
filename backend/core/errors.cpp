/*
 * Finds the HTTP status of a failure by trying one class after another with dynamic_cast. A
 * derived class takes the status of its listed base: NothingIndexed gets 404 through CaseNotFound.
 * A kind that matches no line ends at 503, so a new DomainError needs a line here for another
 * status.
 */
#include "backend/core/errors.h"

namespace verquill::core {

int status_of(const DomainError& error) {
  if (dynamic_cast<const InvalidRequest*>(&error)) return 400;
  if (dynamic_cast<const CaseNotFound*>(&error)) return 404;
  if (dynamic_cast<const DocumentNotFound*>(&error)) return 404;
  if (dynamic_cast<const PageNotFound*>(&error)) return 404;
  if (dynamic_cast<const JobNotFound*>(&error)) return 404;
  if (dynamic_cast<const NotFound*>(&error)) return 404;
  if (dynamic_cast<const OutOfRange*>(&error)) return 422;
  if (dynamic_cast<const InvalidQuery*>(&error)) return 422;
  if (dynamic_cast<const CaseDeleted*>(&error)) return 409;
  if (dynamic_cast<const TooLarge*>(&error)) return 413;
  if (dynamic_cast<const InvalidIdentifier*>(&error)) return 422;
  if (dynamic_cast<const DocumentError*>(&error)) return 422;
  if (dynamic_cast<const CaseUnreadable*>(&error)) return 500;
  if (dynamic_cast<const NotImplemented*>(&error)) return 501;
  // JobQueueFull, ServiceStopping, DatabaseUnavailable: worth asking again later.
  return 503;
}

}  // namespace verquill::core
