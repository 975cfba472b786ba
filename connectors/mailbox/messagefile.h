// Messages on structured storage: the message file of the mailbox dump, an OLE compound file in
// the published Outlook message layout (MS-OXMSG). A message object opened on a storage reads
// what the storage holds (properties, recipients, attachments, embedded messages) and, when it is
// saved, writes the whole message back into it: the property streams, one sub-storage per
// recipient and per attachment, an embedded message as a sub-storage of its attachment, and the
// named-property storage (empty: the engine keeps no named properties). The storage's class
// identifier is the caller's to write (CLSID_MailMessage). Display lists of the recipients
// (PR_DISPLAY_TO_W, PR_DISPLAY_CC_W, PR_DISPLAY_BCC_W) and PR_HASATTACH are computed when the
// message is saved, as a message store computes them.
#pragma once

#include "foundation/mapitypes.h"

namespace custrel::mailbox {

// A message session: what message objects on storage are opened in.
class IMsgSess;

HRESULT OpenIMsgSession(IMalloc *allocator, ULONG flags, IMsgSess **session);
void CloseIMsgSession(IMsgSess *session);

using AllocateBufferFunction = SCODE (*)(ULONG, void **);
using AllocateMoreFunction = SCODE (*)(ULONG, void *, void **);
using FreeBufferFunction = ULONG (*)(void *);

// A message object over the storage (which it references until it is released). A storage
// that holds a message is read first: a damaged one gives MAPI_E_CORRUPT_DATA. The allocator
// functions must be the messaging layer's (foundation/platform/mapi.h).
HRESULT OpenIMsgOnIStg(IMsgSess *session, AllocateBufferFunction allocate,
                       AllocateMoreFunction allocateMore, FreeBufferFunction freeBuffer,
                       IMalloc *allocator, void *support, IStorage *storage, void *callRelease,
                       ULONG callerData, ULONG flags, IMessage **message);

}  // namespace custrel::mailbox
