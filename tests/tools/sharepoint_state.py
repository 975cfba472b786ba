# The farm that the SharePoint tool stand-ins (stsadm, smigrate) serve: a JSON file
# "farm.json" in the folder STANDIN_SHAREPOINT_DIR names.
#
#   sites       {address: content}: the site collections; a site backup file holds the content
#   webs        {address: {path: content}}: the webs and their files ("Folder/File")
#   tree        [[level, name, selectable]]: the farm's backup tree
#   components  {component: [file names]}: the files a farm backup of the component writes
#   restores    every farm restore, site restore and web import, as the tools were told it
#   fail        {operation: text}: an operation that fails with that text on standard output
import json
import os


def folder():
    path = os.environ.get("STANDIN_SHAREPOINT_DIR")
    if not path:
        raise SystemExit("STANDIN_SHAREPOINT_DIR is not set")
    return path


def load():
    path = os.path.join(folder(), "farm.json")
    if not os.path.exists(path):
        return {"sites": {}, "webs": {}, "tree": [], "components": {}, "restores": [], "fail": {}}
    with open(path, encoding="utf-8") as f:
        state = json.load(f)
    for key, empty in (("sites", {}), ("webs", {}), ("tree", []), ("components", {}),
                       ("restores", []), ("fail", {})):
        state.setdefault(key, empty)
    return state


def save(state):
    path = os.path.join(folder(), "farm.json")
    with open(path + ".new", "w", encoding="utf-8") as f:
        json.dump(state, f, indent=1, ensure_ascii=False)
    os.replace(path + ".new", path)


def host_path(path):
    # The engine names host paths as they are; a drive path "C:\x" is "/x" here.
    if len(path) > 1 and path[1] == ":":
        path = path[2:]
    return path.replace("\\", "/")


def xml_escape(text):
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;"))
