# The database that the SQL*Plus and Server Manager stand-ins pretend to be, kept in a JSON state
# file named by STANDIN_ORACLE_STATE. Without that variable the stand-ins answer from their replies
# file only.
#
# State keys (all optional but "tablespaces"):
#   running        false: every statement but "startup" fails with ORA-01034
#   log_mode       "ARCHIVELOG" or "NOARCHIVELOG"
#   block_size     the database's block size
#   archive_dest   folder into which log switches write archived logs ("log_seq" counts them)
#   recovery_dest  true: v$archive_dest names USE_DB_RECOVERY_FILE_DEST, and the logs go into the
#                  recovery area "recovery_dest_root" as Oracle Managed Files do:
#                  <root>/<DB_UNIQUE_NAME>/archivelog/<yyyy_mm_dd>/o1_mf_1_<seq>_<tag>_.arc, the
#                  names in upper case below a root in Windows form ("C:\\...")
#   db_unique_name the database's unique name as its parameter gives it (default: the instance,
#                  $ORACLE_SID, in upper case); its folder in the recovery area is in upper case
#   archiver_idle  true: log switches work but write no archived log
#   tablespaces    [{"name", "status", "files": [paths]}]; "backup" lists names in backup mode
#   control_files  [paths]; "log_groups": [{"group", "bytes", "members": [paths]}]
#   charset        NLS_CHARACTERSET
#   datafiles      {"data file name": "status"}: what v$datafile answers for a file (names are
#                  kept and matched in upper case), changed by OFFLINE, ONLINE and RENAME FILE
#   fail           {"substring of a statement": "error line printed instead of its answer"}
#   journal        file to which each statement run is appended as one JSON line, with "ok"
#   open           false: the instance runs but the database is not open (after a startup
#                  mount or nomount, until ALTER DATABASE OPEN)
#   rollstat       the rows of sys.v$rollstat; "rollback_segments": {"tablespace": [online
#                  segment names]}
#   copy_stall     bytes after which dbms_backup_restore.copyDataFile stops writing into the
#                  driver's device and waits until the device is gone
#   copy_hang      true: after such a stall the copy goes on waiting, device or not
#
# The copy opens the device by the name the statement gives, as the account that owns the data
# file when the stand-in runs as root (the database runs as its own account).
import json
import os
import re
import time

STATE_VARIABLE = "STANDIN_ORACLE_STATE"


# The database speaks Windows paths ("C:\\folder\\file"); the files behind them are on this host,
# below the drive's root.
def host_path(path):
    if re.match(r"^[A-Za-z]:", path):
        path = path[2:]
    return path.replace("\\", "/")


class OracleState:
    def __init__(self, path):
        self.path = path
        with open(path, encoding="utf-8") as f:
            self.state = json.load(f)
        self.state.setdefault("running", True)
        self.state.setdefault("backup", [])
        self.state.setdefault("log_seq", 0)

    def save(self):
        # Several copies of the tool may run at once (the driver copies of a session do).
        tmp = "%s.new.%d" % (self.path, os.getpid())
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(self.state, f)
        os.replace(tmp, self.path)

    # Appends the statement and whether it worked (known, and answered without an ORA- error).
    def journal(self, statement, lines):
        path = self.state.get("journal")
        if path:
            ok = lines is not None and not any(line.startswith("ORA-") for line in lines)
            with open(path, "a", encoding="utf-8") as f:
                f.write(json.dumps({"statement": statement, "ok": ok}) + "\n")

    def tablespace(self, name):
        for ts in self.state.get("tablespaces", []):
            if ts["name"] == name:
                return ts
        return None

    def switch_log(self):
        if self.state.get("archiver_idle"):
            return
        self.state["log_seq"] += 1
        seq = self.state["log_seq"]
        if self.state.get("recovery_dest"):
            root = self.state.get("recovery_dest_root", "")
            if not root:
                return
            windows = not root.startswith("/")
            archive = "ARCHIVELOG" if windows else "archivelog"
            day = time.strftime("%Y_%m_%d")
            folder = os.path.join(host_path(root), self.unique_name().upper(), archive, day)
            name = "o1_mf_1_%d_%s_.arc" % (seq, os.urandom(4).hex())
            if windows:
                name = name.upper()
        else:
            folder = self.archive_folder()
            if not folder:
                return
            folder = host_path(folder)
            name = "ARC%05d_0001.ARC" % seq
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name), "wb") as f:
            f.write(os.urandom(1024) * 4 + b"log %d\n" % seq)

    def archive_folder(self):
        return self.state.get("archive_dest", "")

    def unique_name(self):
        return self.state.get("db_unique_name") or os.environ.get("ORACLE_SID", "ORCL").upper()

    # Returns the lines of the answer, or None for a statement this database does not know.
    def answer(self, statement):
        text = " ".join(statement.split())
        low = text.lower().rstrip(";").strip()
        for part, error in self.state.get("fail", {}).items():
            if part.lower() in low:
                return [error]
        if low == "startup":
            self.state["running"] = True
            self.state["open"] = True
            return ["ORACLE instance started.", "Database opened."]
        if low in ("startup mount", "startup nomount"):
            self.state["running"] = True
            self.state["open"] = False
            return ["ORACLE instance started."] + (["Database mounted."] if low.endswith(" mount") else [])
        if not self.state["running"]:
            return ["ORA-01034: ORACLE not available"]
        if low == "shutdown immediate":
            self.state["running"] = False
            return ["Database closed.", "ORACLE instance shut down."]
        m = re.fullmatch(r'alter tablespace ("(?:[^"]|"")*"|\S+) (begin|end) backup;?', text,
                         re.IGNORECASE)
        if m:
            name = m.group(1)
            if name.startswith('"'):
                name = name[1:-1].replace('""', '"')
            ts = self.tablespace(name)
            if ts is None:
                return ["ORA-00959: tablespace '%s' does not exist" % name]
            if m.group(2).lower() == "begin":
                if name in self.state["backup"]:
                    return ["ORA-01146: cannot start online backup - file already in backup"]
                self.state["backup"].append(name)
            else:
                if name not in self.state["backup"]:
                    return ["ORA-01142: cannot end online backup - none of the files are in backup"]
                self.state["backup"].remove(name)
            return ["Tablespace altered."]
        if low in ("alter system switch logfile", "alter system archive log current"):
            if self.state.get("log_mode", "ARCHIVELOG") == "ARCHIVELOG":
                self.switch_log()
            return ["System altered."]
        # The restore and recovery.
        if low == "select 'check if database is open' from dual":
            if not self.state.get("open", True):
                return ["ORA-01219: database not open: queries allowed on fixed tables/views only"]
            return ["check if database is open"]
        if low == "select * from sys.v$rollstat":
            return list(self.state.get("rollstat", ["0 1 2 3"]))
        m = re.fullmatch(r"select segment_name from sys\.dba_rollback_segs where tablespace_name "
                         r"in\((.*)\) and status='online'", low)
        if m:
            names = [n.replace("''", "'") for n in re.findall(r"'((?:[^']|'')*)'", text[text.index("IN(") + 3:text.rindex(") AND")])]
            segments = self.state.get("rollback_segments", {})
            return [seg for n in names for seg in segments.get(n, [])]
        if low.startswith("alter database recover automatic"):
            return [self.state.get("recovery_answer", "Media recovery complete.")]
        if low in ("alter database open", "alter database open resetlogs"):
            self.state["open"] = True
            return ["Database altered."]
        if low.startswith("create controlfile "):
            return ["Control file created."]
        if low == "select sysdate from dual":
            return ["27-DEC-26"]
        if low == "alter system checkpoint":
            return ["System altered."]
        if low.startswith("select distinct c.name from sys.v$backup"):
            return list(self.state["backup"])
        m = re.fullmatch(r"select status from sys\.dba_tablespaces where tablespace_name='(.*)'",
                         text, re.IGNORECASE)
        if m:
            ts = self.tablespace(m.group(1).replace("''", "'"))
            return [ts["status"]] if ts else []
        answer = self.datafile_answer(text)
        if answer is not None:
            return answer
        # The compatibility check and the listing of the tablespaces' data files.
        if low == "select value from v$parameter where upper(name)='db_block_size'":
            return [str(self.state.get("block_size", 2048))]
        m = re.fullmatch(r"select \* from file\$ where blocks < (\d+) or blocks > (\d+)", low)
        if m:
            block = self.state.get("block_size", 2048)
            rows = []
            for ts in self.state["tablespaces"]:
                for f in ts["files"]:
                    if not os.path.isfile(host_path(f)):
                        continue  # the backup finds it missing
                    blocks = os.path.getsize(host_path(f)) // block
                    if blocks < int(m.group(1)) or blocks > int(m.group(2)):
                        rows.append(f)
            return rows
        if low.startswith("select a.tablespace_name||'|'||a.status||'|'||b.file_name from"):
            return ["%s|%s|%s" % (ts["name"], ts["status"], f)
                    for ts in self.state["tablespaces"] for f in ts["files"]]
        if low.startswith("select log_mode from"):
            return [self.state.get("log_mode", "ARCHIVELOG")]
        if low.startswith("select destination from sys.v$archive_dest"):
            if self.state.get("recovery_dest"):
                return ["USE_DB_RECOVERY_FILE_DEST"]
            return [self.archive_folder()]
        if low.startswith("select value from sys.v$parameter where lower(name)='db_recovery_file_"):
            return [self.state.get("recovery_dest_root", "")]
        if low == "select value from sys.v$parameter where lower(name)='db_unique_name'":
            return [self.unique_name()]
        if low.startswith("select value from sys.v$parameter where name='control_files'"):
            rows = [", ".join(self.state.get("control_files", []))]
            for group in self.state.get("log_groups", []):
                rows += ["%d|%s" % (group["group"], m) for m in group["members"]]
            return rows
        m = re.search(r"UPPER\(name\)=UPPER\('((?:[^']|'')*)'\)\).*copyDataFile\(i\.FILE#, "
                      r"'((?:[^']|'')*)'", text, re.IGNORECASE)
        if m and low.startswith("declare"):
            return self.copy_data_file(m.group(1).replace("''", "'"), m.group(2).replace("''", "'"))
        if low.startswith("declare") and "v$controlfile_record_section" in low:
            return self.control_file_script() + ["", "PL/SQL procedure successfully completed."]
        return None

    # The database reads the data file (found by its name in upper case) and writes it into the
    # copy driver's device, named by its host path.
    def copy_data_file(self, name, device):
        files = [f for ts in self.state.get("tablespaces", []) for f in ts["files"]
                 if f.upper() == name.upper()]
        if not files:
            return ["PL/SQL procedure successfully completed."]
        path = host_path(files[0])
        try:
            owner = os.stat(path)
        except OSError:
            return ["ORA-19625: error identifying file %s" % name]
        if os.geteuid() != 0 or owner.st_uid == 0:
            return self.write_device(path, device)
        # As the database's account: a child that has given up root.
        reader, writer = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(reader)
            try:
                os.setgroups([])
                os.setgid(owner.st_gid)
                os.setuid(owner.st_uid)
                lines = self.write_device(path, device)
            except BaseException as e:  # noqa: B902 - the child reports whatever happened
                lines = ["ORA-19502: write error on file \"%s\": %s" % (device, e)]
            os.write(writer, json.dumps(lines).encode("utf-8"))
            os._exit(0)
        os.close(writer)
        data = b""
        while True:
            chunk = os.read(reader, 65536)
            if not chunk:
                break
            data += chunk
        os.close(reader)
        os.waitpid(pid, 0)
        return json.loads(data.decode("utf-8")) if data else ["ORA-19502: write error"]

    def write_device(self, path, device):
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError:
            return ["ORA-19625: error identifying file %s" % path]
        stall = self.state.get("copy_stall")
        try:
            # The device must be there: nothing is created in its place.
            with os.fdopen(os.open(device, os.O_WRONLY), "wb", buffering=0) as out:
                for at in range(0, len(data), 65536):
                    if stall is not None and at >= stall:
                        # Waits until the driver's device is taken away, then gives up (or,
                        # hanging, goes on waiting).
                        while os.path.exists(device) or self.state.get("copy_hang"):
                            time.sleep(0.05)
                        return ["ORA-19502: write error on file \"%s\"" % device]
                    out.write(data[at:at + 65536])
        except OSError as e:
            return ["ORA-19502: write error on file \"%s\": %s" % (device, e.strerror)]
        return ["PL/SQL procedure successfully completed."]

    # What the re-creation block prints for this database.
    def control_file_script(self):
        def q(name):
            return "'" + name.replace("'", "''") + "'"
        lines = ["## LANG_27227",
                 'CREATE CONTROLFILE $(type) DATABASE "$(database)" RESETLOGS',
                 self.state.get("log_mode", "ARCHIVELOG"),
                 "MAXLOGFILES 32", "MAXLOGMEMBERS 2.5", "MAXDATAFILES 100",
                 "MAXINSTANCES 8", "MAXLOGHISTORY 292", "LOGFILE"]
        for i, group in enumerate(self.state.get("log_groups", [])):
            lines.append(("," if i else "") + " GROUP %d ( " % group["group"])
            for j, member in enumerate(group["members"]):
                lines.append(("," if j else "") + q(member))
            lines.append(" ) SIZE %dK" % (group["bytes"] // 1024))
        lines.append("DATAFILE")
        first = True
        for ts in self.state.get("tablespaces", []):
            for name in ts["files"]:
                lines.append(("" if first else ",") + " " + q(name))
                first = False
        lines += ["-- CHARACTER SET " + self.state.get("charset", "WE8MSWIN1252"), ";", " ",
                  "## LANG_27206",
                  "ALTER DATABASE RECOVER AUTOMATIC UNTIL CANCEL USING BACKUP CONTROLFILE", "/",
                  "ALTER DATABASE RECOVER CANCEL", "; ", "## LANG_27212",
                  "ALTER DATABASE OPEN RESETLOGS", ";", "## LANG_27228"]
        return lines

    # The statements of a restore on one data file; None for any other statement. A name is a
    # quoted literal whose quotes are doubled: a name that is not, is no statement at all.
    def datafile_answer(self, text):
        literal = r"'((?:[^']|'')*)'"
        files = self.state.setdefault("datafiles", {})

        def name(group):
            return group.replace("''", "'").upper()

        def missing(file):
            return ['ORA-01516: nonexistent log file, data file, or temporary file "%s"' % file]

        m = re.fullmatch(r"select status from sys\.v\$datafile where name=upper\(%s\)" % literal,
                         text, re.IGNORECASE)
        if m:
            status = files.get(name(m.group(1)))
            return [status] if status else []
        m = re.fullmatch(r"alter database datafile %s (online|offline)" % literal, text,
                         re.IGNORECASE)
        if m:
            file = name(m.group(1))
            if file not in files:
                return missing(file)
            files[file] = m.group(2).upper()
            return ["Database altered."]
        m = re.fullmatch(r"alter database rename file %s to %s" % (literal, literal), text,
                         re.IGNORECASE)
        if m:
            old, new = name(m.group(1)), name(m.group(2))
            if old not in files:
                return missing(old)
            files[new] = files.pop(old)
            return ["Database altered."]
        return None


# The state of this run, or None when the variable is not set.
def open_state():
    path = os.environ.get(STATE_VARIABLE)
    if not path:
        return None
    return OracleState(path)
