// IProcessMessageController: the host's callback for a running process of a set. It carries
// status texts, progress, transfer reports and questions; the host cancels a run through it.
// The parameter is a message number, a number, or the address of a text or structure, by code.
#pragma once

#include "custrel_export.h"
#include "foundation/wintypes.h"

class CUSTREL_API IProcessMessageController {
 public:
  IProcessMessageController() = default;
  IProcessMessageController(const IProcessMessageController &) = default;
  IProcessMessageController &operator=(const IProcessMessageController &) = default;

  // The one operation: the host's answer to the message.
  virtual unsigned ProcessMessage(int code, long parameter) = 0;

 protected:
  // Not deleted through the interface: the host owns its controllers.
  ~IProcessMessageController() = default;
};
