/*
 * Defines the errors as inline constants, so that all sources including this header share one
 * object for each. A plain const at namespace scope would have internal linkage and give every
 * source its own object. No entry is built from another, so their order here carries no meaning.
 */
#pragma once

#include "common/error.h"

// The shared error values of the agent. Each is one process-wide value; compare with Error::Is.
namespace rfid_agent::common {

inline const Error ErrUnknownDataType = Error::New("unknown data type");
inline const Error ErrNotFound = Error::New("not found");
inline const Error ErrInvalidMessage = Error::New("invalid message");
inline const Error ErrAlreadyExists = Error::New("already exists");
inline const Error ErrWrongVersion = Error::New("wrong version");
inline const Error ErrNotSupported = Error::New("not supported");
inline const Error ErrNotConfigured = Error::New("not configured");
inline const Error ErrInvalidAddress = Error::New("invalid endpoint address");
inline const Error ErrInvalidValue = Error::New("invalid value");
inline const Error ErrTimedOut = Error::New("took too long");
// An absent configuration and an empty one have separate values, so a caller can tell the two
// apart without reading the message.
inline const Error ErrConfigNotFound = Error::New("configuration not found");
inline const Error ErrConfigEmpty = Error::New("empty configuration");
inline const Error ErrDeviceNotCreated = Error::New("device was not created first");
inline const Error ErrDeviceNotConnected = Error::New("device is not connected");
// Stands beside the general ErrNotFound, with a text that fits one identifier or several.
inline const Error ErrIdNotFound = Error::New("identifier/s not found");
inline const Error ErrPropDoesNotExist = Error::New("property does not exist");
inline const Error ErrPropDeleteNotAllowed =
    Error::New("property deletion is not allowed for this device");
inline const Error ErrCacheAlreadyInitialized = Error::New("cache was already initialized");
// Each required setting from here to ErrMissingCA has its own value, so the error itself names
// what is absent.
inline const Error ErrMissingId = Error::New("missing agent id");
inline const Error ErrMissingToken = Error::New("missing agent token");
inline const Error ErrMissingType = Error::New("missing agent type");
inline const Error ErrMissingGateway = Error::New("missing gateway address");
inline const Error ErrMissingCA = Error::New("missing CA certificate");
inline const Error ErrInvalidCertificates = Error::New("invalid certificate/s");
// Separate from ErrInvalidCertificates, so failing to append a certificate can be reported as its
// own case.
inline const Error ErrAppendingCertificate =
    Error::New("impossible to append the provided certificate");
inline const Error ErrMissingCommunicationStatus = Error::New("missing communication status");

inline const Error ErrMaxRetries = Error::New("max retries reached");

}  // namespace rfid_agent::common
