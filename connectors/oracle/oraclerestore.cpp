// The Oracle restore: whether the database must be closed, the files through the restore
// queues, and afterwards the recovery and opening of the database, or the re-creation of its
// control file from the script the backup kept, run statement by statement.
#include "connectors/toolentry.h"
#include "engine/dbtypes.h"
#include "engine/dirinfo.h"
#include "engine/processmessage.h"
#include "engine/restoreinfo.h"
#include "foundation/coding.h"
#include "foundation/hosttexts.h"
#include "foundation/kstringarray.h"
#include "foundation/settings.h"

namespace {

constexpr int kRestoreStep = PM_RESTORE_TEXT;         // 201
constexpr int kRestoreProblem = PM_RESTORE_TEXT + 1;  // 202

// These numbers serve two ends: they are compared with the FileType of the request's files, and
// they name the kind of file whose text UpdateFileBodies edits.
constexpr int kTypeParameterFile = 1;
constexpr int kTypeControlFile = 2;
constexpr int kTypeDataFile = 3;
constexpr int kTypeLogMember = 4;
constexpr int kTypeArchivedLog = 5;
constexpr int kTypeControlScript = 6;
constexpr int kTypePasswordFile = 7;

// The negative codes share one throw channel with the message numbers, so RunOracleRestore can
// tell them apart in its catch and keep them out of the log.
constexpr int kCancelled = -1;
// A failure whose "ERROR" lines the tool runner has written already.
constexpr int kToolFailed = -2;
constexpr int kScriptLine = 2048;
constexpr int kParameterLine = 10240;

const char16_t *const kErrorPattern = u"ORA-";

// A name between single quotes of a statement: its quotes doubled, so that it stays one literal.
KString Literal(const char16_t *name) {
  // A name such as O'BRIEN becomes O''BRIEN. Apply it once per name, since a second pass would
  // double the quotes again.
  KString text(name);
  text.Replace(u"'", u"''");
  return text;
}

bool AnyLineHas(const KStringArray &lines, const char16_t *text) {
  for (int i = 0; i < lines.GetSize(); ++i)
    if (lines[i].Find(text) >= 0) return true;
  return false;
}

// "MAXLOGMEMBERS 2.5": the number with a decimal point rounded down, plus one.
void FixLogMembers(KString &line) {
  const char16_t *const key = u"MAXLOGMEMBERS ";
  const int at = line.Find(key);
  if (at < 0) return;
  const int start = at + KString::SafeStrlen(key);
  const char16_t *text = line, *end = text + line.GetLength();
  const custrel::DecimalNumber<char16_t> whole = custrel::ReadDecimal(
      text + start, end,
      custrel::DecimalRules{custrel::DecimalBlanks::kNone, false, 100000000, true});
  // A whole number needs no change: for "MAXLOGMEMBERS 3" the digits end where the line ends, and
  // the line stays as it was.
  if (!whole.digits || whole.overflow || whole.next == end || *whole.next != u'.') return;
  // The line is rewritten in full, so whatever stood before the key or behind the number is
  // dropped: "  MAXLOGMEMBERS 2.5" becomes "MAXLOGMEMBERS 3".
  line.Format(u"%s%d", key, static_cast<int>(whole.magnitude + 1));
}

// Every "## LANG_<number>" heading becomes "## " and that message's text.
void ExpandHeadings(KString &script) {
  int from = 0;
  for (;;) {
    // For "## LANG_27206" at position 0 the digits run from 8 to 13, and the token is the ten
    // characters from position 3, without the "## ".
    const int at = script.Find(u"## LANG_", from);
    if (at < 0) return;
    const int number = at + 8;
    int end = number;
    while (end < script.GetLength() && script[end] >= u'0' && script[end] <= u'9') ++end;
    const KString token = script.Mid(at + 3, end - at - 3);  // "LANG_<number>"
    // Without digits or a settings database the heading stays as it is. Moving the start behind it
    // keeps the loop from finding the same place for ever.
    if (end == number || pConfDB == nullptr) {
      from = end;
      continue;
    }
    const char16_t *digits = script;
    const int id =
        static_cast<int>(custrel::ReadDecimal(digits + number, digits + end,
                                              custrel::DecimalRules{custrel::DecimalBlanks::kNone,
                                                                    false, 99999999, true})
                             .magnitude);
    const KString text = pConfDB->GetValue(id);
    // Only whole tokens: "LANG_2720" must not eat into "LANG_27206".
    KString out;
    // This pass covers the whole script, so later headings with the same number are filled in here
    // as well.
    int pos = 0;
    for (;;) {
      const int next = script.Find(token, pos);
      if (next < 0) break;
      const int after = next + token.GetLength();
      const bool whole =
          after >= script.GetLength() || script[after] < u'0' || script[after] > u'9';
      out += script.Mid(pos, next - pos);
      out += whole ? text : token;
      pos = after;
    }
    out += script.Mid(pos);
    script = out;
    from = at + 3 + text.GetLength();
  }
}

// The statement without its heading line; the heading's text in *heading (empty without one).
KString TakeHeading(const KString &statement, KString &heading) {
  heading.Empty();
  // For "\n## Mount\r\nSTARTUP" the heading is "Mount", and the text returned is "\n\nSTARTUP":
  // the line break that ended the heading stays in the statement.
  const int at = statement.Find(u"##");
  if (at < 0) return statement;
  int end = statement.Find(u'\n', at);
  if (end < 0) end = statement.GetLength();
  heading = statement.Mid(at + 3, end - at - 3);
  heading.TrimRight(u"\r");
  return statement.Left(at) + statement.Mid(end);
}

// An empty text counts as blank too, so the restore does not send an empty part of the script to
// the database.
bool IsBlank(const KString &text) {
  for (int i = 0; i < text.GetLength(); ++i)
    if (text[i] != u' ' && text[i] != u'\t' && text[i] != u'\r' && text[i] != u'\n') return false;
  return true;
}

// A plain function for the table of database functions, which InstallOracleRestore fills; it
// forwards to the member that does the work.
int RestoreEntry(CDirInfo &set, CRestoreInfo &request) { return set.RunOracleRestore(request); }

}  // namespace

// ---- the run ----

int CDirInfo::RunOracleRestore(CRestoreInfo &request) {
  // Failures inside are thrown as int and meet in the catch below. The result is 0 for a restore
  // without errors and 1 for a failed or cancelled one.
  try {
    if (request.IsCanDuplicate() == 0) throw HT_CANNOT_DUPLICATE;
    // The order matters in mode 2. Paths are replaced before the instance name: with ORCL as the
    // instance, /data/ORCL/c.ctl would no longer match its SourceName once the name inside it had
    // been swapped. Database.InstanceName is assigned last because the replacement before it still
    // needs the old name, and the control-file script later takes the new one from there.
    if (request.RestoreMode == 2) {
      request.UpdateFilePaths(kTypeControlFile, kTypeParameterFile);
      request.UpdateFilePaths(kTypeParameterFile, kTypeParameterFile);
      request.UpdateLogDestinations(kTypeParameterFile);
      request.UpdateFileBodies(kTypeParameterFile, Database.InstanceName, request.NewInstanceName);
      Database.InstanceName = request.NewInstanceName;
    }
    WriteRestoreLog(kRestoreStep, HT_RESTORE_STARTS);
    // Each confirmed question leads to a fresh query, so the answer alone is not relied on: the
    // loop ends when the database is found closed or need not be closed.
    for (;;) {
      KStringArray output;
      // A tool that did not run tells nothing of the database: it is neither open nor closed.
      if (ExecSQLExpression(u"SELECT 'check if database is open' from dual", output, nullptr, 1) ==
          0)
        throw kToolFailed;
      // PrepareDatabaseAfterRestore reads this flag again after the files are back, and does
      // nothing for a database that stayed open.
      request.DatabaseOpen = AnyLineHas(output, kErrorPattern) ? 0 : 1;
      if (request.DatabaseOpen == 0 || IsDataBaseMustBeClosedBeforeRestore(request) == 0) break;
      if (SendProcessMessage(PM_QUESTION, HT_CLOSE_DATABASE) == 0) throw kCancelled;
    }
    // Control files, log members and the control-file script are not queued here. The parameter
    // file's text must have been edited before this point.
    for (int type : {kTypeParameterFile, kTypePasswordFile, kTypeArchivedLog, kTypeDataFile})
      DBPrepareRestoreFileQueueByCertainFileType(request, type);
    // Just a cancelled queue stops the run. Other results go on to the recovery, and errors
    // recorded on the way decide the return value at the end.
    if (request.ProcessQueue() == CRestoreInfo::RFQ_CANCELLED) throw kCancelled;
    // A database that could not be brought back is a failed restore, whatever went before.
    if (PrepareDatabaseAfterRestore(request) == 0) return 1;
    // Warnings suppress the closing message but do not make the restore fail: with warnings alone
    // the result is still 0.
    if (IsProcessHasErrors() == 0 && IsProcessHasWarnings() == 0)
      SendProcessMessage(PM_SHOW_TEXT, HT_RESTORE_DONE);
    return IsProcessHasErrors() != 0 ? 1 : 0;
  } catch (int id) {
    if (id != kCancelled && id != kToolFailed) WriteToLog(ERR_TYPE, id);
    return 1;
  }
}

// Returns 1 when the database must be closed. The checks run from the cheapest to those that query
// the database, and the first that applies decides: a mode other than 0, a selected SYSTEM item,
// an online rollback segment in a selected tablespace, and last the archive log mode.
int CDirInfo::IsDataBaseMustBeClosedBeforeRestore(CRestoreInfo &request) {
  if (request.RestoreMode != 0) return 1;
  KString names;
  // The lists are walked by their nodes: their cursor belongs to whoever else walks them.
  for (auto *node = request.GetFiles().GetHeadNode(); node != nullptr; node = node->next) {
    const CRestoreInfo::CFileInfo *file = node->item;
    if (file->Selected == 0) continue;
    if (file->ItemName == u"SYSTEM") return 1;
    if (file->ItemName.IsEmpty()) continue;
    names += u"'";
    names += Literal(file->ItemName);
    names += u"',";
  }
  KStringArray rollstat;
  ExecSQLExpression(u"SELECT * FROM sys.v$rollstat", rollstat, nullptr, 1);
  if (rollstat.GetSize() > 0) {
    // An Oracle error in this answer ends the check with "need not be closed", before the archive
    // log mode is looked at. An empty answer skips this block and leaves the decision to that
    // mode.
    if (AnyLineHas(rollstat, kErrorPattern)) return 0;
    // Without a named tablespace no rollback segment can be in one of them.
    if (!names.IsEmpty()) {
      // Takes off the comma left by the loop: "'USERS','DATA'," becomes "'USERS','DATA'", as the
      // IN list needs.
      names = names.Left(names.GetLength() - 1);
      KString statement;
      statement.Format(
          u"SELECT segment_name FROM sys.dba_rollback_segs WHERE tablespace_name "
          u"IN(%s) AND STATUS='ONLINE'",
          static_cast<const char16_t *>(names));
      KStringArray segments;
      if (ExecSQLExpression(statement, segments, nullptr, 1) != 0 && segments.GetSize() > 0)
        return 1;
    }
  }
  // Without archived logs Oracle may lack the redo that brings a restored data file up to the
  // state of an open database.
  return IsArchiveLogModeEnabled() != 0 ? 0 : 1;
}

// Brings a closed database back after its files were restored. Mode 0 mounts it with its existing
// control file and recovers it; other modes start the instance unmounted and run the kept script.
// The result 1 also covers the cases with nothing to do here, an open database or a skipped
// recovery; 0 means that the recovery or the script failed.
int CDirInfo::PrepareDatabaseAfterRestore(CRestoreInfo &request) {
  if (request.DatabaseOpen != 0) return 1;
  const int mode = request.RestoreMode;
  KString scriptFile;
  for (auto *node = request.GetFiles().GetHeadNode(); node != nullptr; node = node->next) {
    const CRestoreInfo::CFileInfo *file = node->item;
    if (file->FileType != kTypeControlScript || file->Versions.GetCount() == 0) continue;
    // A list of one item has no tail node of its own.
    const auto *last = file->Versions.GetTailNode() != nullptr ? file->Versions.GetTailNode()
                                                               : file->Versions.GetHeadNode();
    scriptFile = last->item->ArchiveName;
    break;
  }
  if (scriptFile.IsEmpty()) SendProcessMessage(PM_SHOW_TEXT, HT_NO_SCRIPT);

  request.UpdateFilePaths(kTypeDataFile, kTypeControlScript);
  // This fills $(type). In Oracle's CREATE CONTROLFILE, REUSE lets existing control files be
  // overwritten, and SET gives the database a new name, which mode 2 needs.
  KString type(u"REUSE");
  if (mode == 2) {
    request.UpdateFilePaths(kTypeLogMember, kTypeControlScript);
    type = u"REUSE SET";
  }
  KString database = Database.InstanceName;
  // Inside a double-quoted Oracle identifier a quote is written twice: A"B becomes A""B.
  database.Replace(u"\"", u"\"\"");
  KString script;
  if (!scriptFile.IsEmpty()) {
    KStringArray lines;
    lines.ReadFromFile(scriptFile, kScriptLine, 1, CHARSET_ANSI);
    for (int i = 0; i < lines.GetSize(); ++i) {
      KString line = lines[i];
      line.Replace(u"$(type)", type);
      line.Replace(u"$(database)", database);
      FixLogMembers(line);
      script += line;
      script += u"\n";
    }
  }
  ExpandHeadings(script);

  // The finished script is handed over as text instead of being run, and the database is neither
  // started nor changed from here on.
  if (request.SkipRecovery != 0) {
    script.Replace(u"/\n", u";\n");
    if (scriptFile.IsEmpty())
      SendProcessMessage(PM_SHOW_TEXT, HT_NO_SCRIPT_FOR_HOST);
    else
      SendTextMessage(PM_RECOVERY_SCRIPT, script);
    return 1;
  }

  SendProcessMessage(PM_SHOW_TEXT, HT_RECOVERING);
  WriteRestoreLog(kRestoreStep, HT_RESTORE_STARTUP);
  KStringArray output;
  // Creating a control file needs an instance that is started but not mounted, while recovery with
  // the existing one needs it mounted. A failed start is logged without returning; the steps that
  // follow decide the result.
  if (ExecOracleSRVMGRLExpression(mode == 0 ? u"startup mount" : u"startup nomount", output) == 0)
    WriteRestoreLog(kRestoreProblem, HT_RESTORE_STARTUP_FAILED);

  bool recovered = false;
  if (mode == 0) {
    WriteRestoreLog(kRestoreStep, HT_RECOVERING_FILE);
    recovered = RecoverOracleDatabase(request, 0) != 0;
  } else {
    // Statement by statement: the first one that fails ends the script, and a script that runs
    // nothing has re-created nothing.
    KStringArray statements;
    script.DivideOnParts(statements, u';');
    // A script without any ';' holds no complete statement. Emptying the list leaves ran at 0, so
    // a missing script ends as a failure and not as a success.
    if (script.Find(u';') < 0) statements.RemoveAll();
    int ran = 0;
    bool failed = false;
    for (int i = 0; i < statements.GetSize() && !failed; ++i) {
      KString heading;
      const KString statement = TakeHeading(statements[i], heading);
      if (!heading.IsEmpty()) WriteRestoreLog(kRestoreStep, heading);
      // The choice goes by position, not by text: the second part of the script is passed over
      // when archive log mode is off, though its heading has been logged. Adding or moving a
      // statement at the top of the script changes which one this hits.
      if (i == 1 && IsArchiveLogModeEnabled() == 0) continue;
      if (IsBlank(statement)) continue;
      int result = 0;
      // The script's own recovery text is not sent. The request builds the statement instead, so
      // that it carries the restore point chosen for this run.
      if (statement.Find(u"ALTER DATABASE RECOVER") >= 0) {
        result = request.RecoveryOracleDatabase(1, nullptr);
      } else {
        KStringArray lines;
        result = ExecSQLExpression(statement, lines, kErrorPattern, 0);
      }
      ++ran;
      if (result == 0) {
        KString text(statement);
        text.TrimLeft();
        text.TrimRight();
        WriteRestoreLog(kRestoreProblem, text);
        failed = true;
      }
    }
    // Parts that were blank or passed over do not count in ran, so at least one statement must
    // have been run, and none may have failed.
    recovered = ran > 0 && !failed;
    if (recovered) SendProcessMessage(PM_SHOW_TEXT, HT_RECOVERED);
  }
  if (recovered) return 1;
  WriteRestoreLog(kRestoreProblem, HT_RECOVERY_STATEMENT_FAILED);
  WriteToLog(ERR_TYPE, HT_RECOVERY_STATEMENT_FAILED);
  return 0;
}

int CDirInfo::RecoverOracleDatabase(CRestoreInfo &request, int untilRestorePoint) {
  const int recovered = request.RecoveryOracleDatabase(untilRestorePoint, nullptr);
  // When no restore point is asked for, a failed recovery returns here and the database is not
  // opened.
  if (untilRestorePoint == 0 && recovered == 0) return 0;
  WriteRestoreLog(kRestoreStep, HT_STARTING_DATABASE);
  KStringArray output;
  if (ExecSQLExpression(recovered != 0 ? u"ALTER DATABASE OPEN" : u"ALTER DATABASE OPEN RESETLOGS",
                        output, kErrorPattern, 0) == 0) {
    WriteToLog(ERR_TYPE, HT_START_DATABASE_FAILED);
    // A database left closed is no recovered one.
    return 0;
  }
  if (untilRestorePoint != 0) SendProcessMessage(PM_SHOW_TEXT, HT_RECOVERED);
  return recovered;
}

// ---- the request's part ----

int CRestoreInfo::RecoveryOracleDatabase(int untilRestorePoint, const char16_t *dataFile) {
  // A request without a backup set, or with one of another database type, reports failure and
  // sends nothing.
  if (m_pBackupSet == nullptr || m_pBackupSet->GetDBType() != CDirInfo::DB_ORACLE) return 0;
  KString statement(u"ALTER DATABASE RECOVER AUTOMATIC");
  if (untilRestorePoint != 0) {
    KString until;
    // A restore point of 5 March 2024, 14:07:09 gives UNTIL TIME '2024-03-05:14:07:09', the fixed
    // form Oracle expects here. With a restore point dataFile is ignored, because the statement
    // then covers the whole database.
    until.Format(u" UNTIL TIME '%4d-%02d-%02d:%02d:%02d:%02d'", RestorePoint.wYear,
                 RestorePoint.wMonth, RestorePoint.wDay, RestorePoint.wHour, RestorePoint.wMinute,
                 RestorePoint.wSecond);
    statement += until;
    statement += u" USING BACKUP CONTROLFILE";
  } else if (dataFile != nullptr) {
    statement += u" DATAFILE '";
    statement += Literal(dataFile);
    statement += u"'";
  }
  KStringArray output;
  m_pBackupSet->ExecSQLExpression(statement, output, kErrorPattern, 0);
  // Success is judged by the output lines. ORA-00264 is Oracle's "no recovery required", so it
  // counts as success although it matches the error pattern.
  return !AnyLineHas(output, kErrorPattern) || AnyLineHas(output, u"ORA-00264") ? 1 : 0;
}

// Replaces oldText, whatever its case, in the first version's archived copy of each file of the
// given type, and saves that copy in place. An empty oldText or a null newText gives 0 at once; an
// empty newText is accepted and removes the old text. A file that cannot be read or saved turns
// the result to 0, but the remaining files are still handled. With no matching file the result is
// 1.
int CRestoreInfo::UpdateFileBodies(int fileType, const char16_t *oldText, const char16_t *newText) {
  if (oldText == nullptr || *oldText == 0 || newText == nullptr) return 0;
  int done = 1;
  for (auto *node = m_Files.GetHeadNode(); node != nullptr; node = node->next) {
    const CFileInfo *file = node->item;
    if (file->FileType != fileType || file->Versions.GetCount() == 0) continue;
    const KString path = file->Versions.GetHeadNode()->item->ArchiveName;
    KStringArray lines;
    if (lines.ReadFromFile(path, kParameterLine, 1, CHARSET_ANSI) == 0) {
      done = 0;
      continue;
    }
    for (int i = 0; i < lines.GetSize(); ++i) {
      KString &line = lines[i];
      if (fileType == kTypeParameterFile) {
        // Comment lines of a parameter file are kept as they are, but only where '#' is the very
        // first character.
        if (!line.IsEmpty() && line[0] == u'#') continue;
        // Only the text behind the last '=' is changed, which protects parameter names: with ORCL
        // replaced by TEST, "ORCL.db_name=ORCL" becomes "ORCL.db_name=TEST".
        const int equals = line.ReverseFind(u'=');
        if (equals >= 0) {
          KString value = line.Mid(equals + 1);
          value.ReplaceNoCase(oldText, newText);
          line = line.Left(equals + 1) + value;
          continue;
        }
      }
      // Reached by parameter lines without '=', such as the continuation of a list of values, and
      // by the lines of other file types.
      line.ReplaceNoCase(oldText, newText);
    }
    if (lines.SaveToFile(path, 0, CHARSET_ANSI) == 0) done = 0;
  }
  return done;
}

// The two types play different parts: fileType picks the files whose names changed, inFileType the
// files in whose text the old names are replaced. Files that are not to be moved are passed over.
int CRestoreInfo::UpdateFilePaths(int fileType, int inFileType) {
  int done = 1;
  for (auto *node = m_Files.GetHeadNode(); node != nullptr; node = node->next) {
    const CFileInfo *file = node->item;
    if (file->FileType != fileType || file->IsNeedMoveFile() == 0) continue;
    // In the control-file script both names stand between single quotes.
    const KString from =
        inFileType == kTypeControlScript ? Literal(file->SourceName) : KString(file->SourceName);
    const KString to =
        inFileType == kTypeControlScript ? Literal(file->NewName) : KString(file->NewName);
    if (UpdateFileBodies(inFileType, from, to) == 0) done = 0;
  }
  return done;
}

// Every destination is tried even after one has failed; a single failure, such as an empty
// Original, makes the result 0.
int CRestoreInfo::UpdateLogDestinations(int fileType) {
  int done = 1;
  for (auto *node = m_LogDestinations.GetHeadNode(); node != nullptr; node = node->next)
    if (UpdateFileBodies(fileType, node->item->Original, node->item->Current) == 0) done = 0;
  return done;
}

namespace custrel::connectors {

void InstallOracleRestore() {
  // The current entry is fetched, one member changed and the whole put back, so the other
  // functions registered for this type are kept.
  engine::CDatabaseTypeFunctions functions = engine::GetDatabaseTypeFunctions(1);
  functions.Restore = RestoreEntry;
  engine::SetDatabaseTypeFunctions(1, functions);
}

}  // namespace custrel::connectors
