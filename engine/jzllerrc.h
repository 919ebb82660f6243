#pragma once
// Every result code of the engine, the storage side and the server, once and under one name. The
// number is also the id of the code's text in the message table named above its group.

#include <cstdint>

// An engine result code: a signed 32-bit integer, 0 for success.
using EngineResultCode = std::int32_t;

// ---------------------------------------------------------------------------------------------
// JZ_SERVER_STRINGS: the storage side's errors.
constexpr EngineResultCode kErrorInvalidFileInfo = 0;  // a FileInfo that holds nonsense
// The file-access errors (EjzTableFileError::ErrorCode); the message names the file and the reason.
constexpr EngineResultCode kErrorFileOpen = 1;
constexpr EngineResultCode kErrorFileClose = 3;
constexpr EngineResultCode kErrorFileRead = 4;
constexpr EngineResultCode kErrorShortRead = 5;
constexpr EngineResultCode kErrorFilePosition = 8;
constexpr EngineResultCode kErrorNotJazmerFile = 32;  // no table file, or its header is damaged
constexpr EngineResultCode kErrorBlockNumber = 33;
constexpr EngineResultCode kErrorBlobDeleted = 48;
constexpr EngineResultCode kErrorBlobNumber = 49;
constexpr EngineResultCode kErrorBlobBlock = 50;
constexpr EngineResultCode kErrorBlobLink = 51;  // a segment chain that leads nowhere sound
constexpr EngineResultCode kErrorTruncateLength = 52;
constexpr EngineResultCode kErrorBlobOffset = 53;
constexpr EngineResultCode kErrorFileBlobWrite = 54;
constexpr EngineResultCode kErrorTooManyIndexes = 82;  // a dictionary's index count is full
constexpr EngineResultCode kErrorVersion10File = 113;
constexpr EngineResultCode kErrorBlobSize = 115;
constexpr EngineResultCode kErrorMessageNotRecognized = 153;  // no handler took the request
constexpr EngineResultCode kErrorCompareBlob = 178;
constexpr EngineResultCode kErrorNewerFile = 200;  // a table file of a later version

// ---------------------------------------------------------------------------------------------
// JZ_GENERAL_STRINGS
constexpr EngineResultCode kErrorWaitTimedOut = 288;  // no reply in time, or a wait ran out
constexpr EngineResultCode kErrorWaitFailed = 289;
constexpr EngineResultCode kErrorCouldNotStartProtocol = 291;
constexpr EngineResultCode kErrorConnectionLost = 292;  // the link is gone, or not delivered to a gone peer
constexpr EngineResultCode kErrorTransport = 293;       // not delivered, or a malformed reply batch
// The data dictionary's errors.
constexpr EngineResultCode kErrorItemNumber = 320;
constexpr EngineResultCode kErrorNotADictionary = 322;
constexpr EngineResultCode kErrorNoFields = 323;
constexpr EngineResultCode kErrorKeyFieldNumber = 324;
constexpr EngineResultCode kErrorFieldType = 325;  // a field type no switch knows
constexpr EngineResultCode kErrorRecordTooLong = 326;
constexpr EngineResultCode kErrorDictionaryReadOnly = 328;
constexpr EngineResultCode kErrorSecondBlobFile = 330;
constexpr EngineResultCode kErrorFileNumber = 332;
constexpr EngineResultCode kErrorExtension = 334;
constexpr EngineResultCode kErrorDuplicateExtension = 335;
constexpr EngineResultCode kErrorSecondDataFile = 336;
constexpr EngineResultCode kErrorNoKeyFields = 337;
constexpr EngineResultCode kErrorParameter = 338;
constexpr EngineResultCode kErrorBlockSize = 339;
constexpr EngineResultCode kErrorKeyLength = 340;
constexpr EngineResultCode kErrorDuplicateField = 341;
constexpr EngineResultCode kErrorDuplicateIndex = 342;
// The index helper registry's errors.
constexpr EngineResultCode kErrorHelperRegistered = 343;
constexpr EngineResultCode kErrorHelperNotRegistered = 344;
constexpr EngineResultCode kErrorHelperFieldType = 345;
// The transports' errors.
constexpr EngineResultCode kErrorNoNotifyWindow = 368;  // the notification window could not be made
constexpr EngineResultCode kErrorServerCannotCall = 369;
constexpr EngineResultCode kErrorClientCannotListen = 370;
constexpr EngineResultCode kErrorUnexpectedWinsock = 384;
constexpr EngineResultCode kErrorWinsockNotFound = 385;
constexpr EngineResultCode kErrorNoLocalAddress = 387;

// ---------------------------------------------------------------------------------------------
// JZ_CLIENT_STRINGS
constexpr EngineResultCode kErrorClientParameter = 1008;  // a client-side conversion's bad argument

// ---------------------------------------------------------------------------------------------
// JZ_SERVER_CMP_STRINGS (raised as EjzServerComponentError)
constexpr EngineResultCode kErrorMustBeInactive = 1285;
constexpr EngineResultCode kErrorMustBeStarted = 1286;
constexpr EngineResultCode kErrorMustBeSending = 1288;  // a transport in listening mode
constexpr EngineResultCode kErrorNoServerName = 1289;

// ---------------------------------------------------------------------------------------------
// JZ_BDE_ERROR_STRINGS: the codes of the engine operations, of the table store and of the server
// engine (docs/server-contract.md lists the server's with their meaning).
constexpr EngineResultCode kErrorBof = 8705;
constexpr EngineResultCode kErrorEof = 8706;
constexpr EngineResultCode kErrorNoCurrentRecord = 8709;
constexpr EngineResultCode kErrorNotFound = 8710;
constexpr EngineResultCode kErrorEndOfBlob = 8711;
constexpr EngineResultCode kErrorObjectNotFound = 8712;  // an unknown task or object
constexpr EngineResultCode kErrorNoSuchTable = 8714;
constexpr EngineResultCode kErrorOutOfMemory = 9473;
constexpr EngineResultCode kErrorRowFetchLimit = 9500;
constexpr EngineResultCode kErrorKeyViolation = 9729;
constexpr EngineResultCode kErrorRequiredFieldNull = 9732;
constexpr EngineResultCode kErrorOutOfRange = 9985;
constexpr EngineResultCode kErrorInvalidParameter = 9986;
constexpr EngineResultCode kErrorInvalidHandle = 9990;  // an id that is not the caller's live object
constexpr EngineResultCode kErrorIndexMissing = 9997;
constexpr EngineResultCode kErrorBadBlobOffset = 9998;
constexpr EngineResultCode kErrorBadBookmark = 9999;
constexpr EngineResultCode kErrorValueOutOfBounds = 10019;  // a value that its field cannot hold
constexpr EngineResultCode kErrorBadBlobHandle = 10030;
constexpr EngineResultCode kErrorUnknownUser = 10036;  // unknown user name or password, any refused log-in
constexpr EngineResultCode kErrorBadRequestRecord = 10043;
constexpr EngineResultCode kErrorBadIndexType = 10048;
constexpr EngineResultCode kErrorBadFilterHandle = 10050;  // an unknown filter, or a block that is not sound
constexpr EngineResultCode kErrorRecordLocked = 10241;
constexpr EngineResultCode kErrorTableLocked = 10242;
constexpr EngineResultCode kErrorOpenedExclusively = 10250;
constexpr EngineResultCode kErrorNotExclusive = 10251;
constexpr EngineResultCode kErrorLockTimeout = 10254;
constexpr EngineResultCode kErrorTableAccessDenied = 10497;
constexpr EngineResultCode kErrorDatabaseAccessDenied = 10498;
constexpr EngineResultCode kErrorNoRightToChange = 10499;
constexpr EngineResultCode kErrorNoRightToCreate = 10501;
constexpr EngineResultCode kErrorNotApplicable = 10756;  // also an item in the wrong state
constexpr EngineResultCode kErrorNoTransaction = 10758;
constexpr EngineResultCode kErrorTransactionActive = 10759;
constexpr EngineResultCode kErrorReplyIDMismatch = 10760;  // a reply to another request
constexpr EngineResultCode kErrorTableReadOnly = 10763;
constexpr EngineResultCode kErrorNoIndex = 10764;
constexpr EngineResultCode kErrorTableOpen = 10766;
constexpr EngineResultCode kErrorCannotConnect = 11278;  // no server found, or none took the link
constexpr EngineResultCode kErrorStatementEmpty = 11777;
constexpr EngineResultCode kErrorStatementSyntax = 11778;
constexpr EngineResultCode kErrorUnknownTable = 11792;
constexpr EngineResultCode kErrorParameterMarker = 11868;
constexpr EngineResultCode kErrorTransactionInQuery = 11892;
constexpr EngineResultCode kErrorNotSupported = 12289;
constexpr EngineResultCode kErrorNotOnResult = 12292;  // a table's operation on a query's result set
constexpr EngineResultCode kErrorUnknownAlias = 12549;
constexpr EngineResultCode kErrorOpenedReadOnly = 12801;
constexpr EngineResultCode kErrorBlobModified = 13058;
constexpr EngineResultCode kErrorObjectBusy = 13062;
constexpr EngineResultCode kErrorRequestRejected = 13578;
constexpr EngineResultCode kErrorNoEngine = 15362;
constexpr EngineResultCode kErrorStoreFailed = 15366;  // the database file could not be read or written
constexpr EngineResultCode kErrorTableExists = 15393;
constexpr EngineResultCode kErrorRecordDeleted = 15411;
constexpr EngineResultCode kErrorFileBlobOpen = 15440;
constexpr EngineResultCode kErrorFileBlobRead = 15441;
constexpr EngineResultCode kErrorFileBlobClose = 15442;
constexpr EngineResultCode kErrorFilterTimeout = 15444;  // the server-side filter ran out of time
constexpr EngineResultCode kErrorReplyTimedOut = 15445;
constexpr EngineResultCode kErrorNoAddClientHandler = 15448;
constexpr EngineResultCode kErrorServerTimeout = 15457;  // typically a lock the server could not take
constexpr EngineResultCode kErrorOperationTimeout = 15461;

// ---------------------------------------------------------------------------------------------
// JZ_DATASET_ERROR_STRINGS: the component and dataset layers' own errors (raised as
// EjzDatabaseError).
constexpr EngineResultCode kErrorMustBeClosed = 54534;  // the DB object's default state codes
constexpr EngineResultCode kErrorMustBeOpen = 54535;
constexpr EngineResultCode kErrorNoOwner = 54536;
constexpr EngineResultCode kErrorPropertyMissing = 54537;
constexpr EngineResultCode kErrorNoOwnerName = 54538;
constexpr EngineResultCode kErrorNoDefaultClient = 54539;
constexpr EngineResultCode kErrorClientNameExists = 54542;
constexpr EngineResultCode kErrorClientMustBeActive = 54543;
constexpr EngineResultCode kErrorClientMustBeInactive = 54544;
constexpr EngineResultCode kErrorSessionMustBeOpen = 54545;
constexpr EngineResultCode kErrorSessionMustBeClosed = 54546;
constexpr EngineResultCode kErrorSessionNameExists = 54550;
constexpr EngineResultCode kErrorDatabaseMustBeClosed = 54551;
constexpr EngineResultCode kErrorDatabaseMustBeOpen = 54552;
constexpr EngineResultCode kErrorNoOwningSession = 54554;
constexpr EngineResultCode kErrorDatabaseNameIsAlias = 54555;
constexpr EngineResultCode kErrorDatabaseNameExists = 54556;
constexpr EngineResultCode kErrorTableMustBeClosed = 54557;
constexpr EngineResultCode kErrorTableMustBeOpen = 54558;
constexpr EngineResultCode kErrorTableUnnamed = 54561;
constexpr EngineResultCode kErrorNoCursorHandle = 54562;
constexpr EngineResultCode kErrorNotEditing = 54563;
constexpr EngineResultCode kErrorFieldNotInIndex = 54564;
constexpr EngineResultCode kErrorNoActiveBuffer = 54565;
constexpr EngineResultCode kErrorDataSetNotEditing = 54566;
constexpr EngineResultCode kErrorFieldReadOnly = 54567;
constexpr EngineResultCode kErrorNoTableName = 54569;
constexpr EngineResultCode kErrorNoDatabase = 54570;
constexpr EngineResultCode kErrorReadOnlyWhenReadOnly = 54572;  // the server refused a write never asked for
constexpr EngineResultCode kErrorIndexFieldRange = 54573;
constexpr EngineResultCode kErrorIndexFieldMissing = 54574;
constexpr EngineResultCode kErrorCircularDataLink = 54576;
constexpr EngineResultCode kErrorFieldWhileFiltered = 54577;
constexpr EngineResultCode kErrorBlobFieldReadOnly = 54578;
constexpr EngineResultCode kErrorBlobNotEditing = 54579;
constexpr EngineResultCode kErrorNoStatement = 54582;
constexpr EngineResultCode kErrorQueryMustBeClosed = 54583;
constexpr EngineResultCode kErrorQueryExecute = 54584;
constexpr EngineResultCode kErrorQuerySetParameters = 54585;
constexpr EngineResultCode kErrorQueryPrepare = 54586;
constexpr EngineResultCode kErrorNoTransport = 54587;
constexpr EngineResultCode kErrorTableNotActive = 54588;
