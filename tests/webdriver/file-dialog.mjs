// The program's package dialog (GTK), answered as an operator would: found
// by its title, the path typed into its location field.
import { execFileSync } from "node:child_process";

import { poll, sleep } from "./webdriver.mjs";

export async function chooseFile(path) {
  const window = await poll(() => {
    try {
      return execFileSync("xdotool", ["search", "--onlyvisible", "--name", "选择地图资源包"])
        .toString().trim().split("\n")[0];
    } catch {
      return "";  // no window matches yet
    }
  }, (found) => found !== "");
  if (window === "") throw new Error("the file dialog opens");
  await sleep(1000);  // let the dialog take its first layout and load the folder
  execFileSync("xdotool", ["windowfocus", "--sync", window]);
  execFileSync("xdotool", ["key", "--clearmodifiers", "ctrl+l"]);
  await sleep(300);
  execFileSync("xdotool", ["type", "--delay", "20", path]);
  await sleep(300);
  execFileSync("xdotool", ["key", "Return"]);
}
