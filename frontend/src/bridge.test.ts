import { describe, expect, it, vi } from "vitest";
import { call, defaultRemoteUrl, subscribe } from "./bridge";
import { installStandIn } from "./test/standIn";

describe("bridge", () => {
  it("keeps one shell listener per event and removes it with the last page handler", () => {
    const standIn = installStandIn();
    const first = vi.fn();
    const second = vi.fn();
    const endFirst = subscribe("log:new", first);
    const endSecond = subscribe("log:new", second);
    expect(standIn.bridge.on).toHaveBeenCalledTimes(1);

    standIn.emit("log:new", { seq: 1 });
    expect(first).toHaveBeenCalledWith({ seq: 1 });
    expect(second).toHaveBeenCalledWith({ seq: 1 });

    endFirst();
    endFirst(); // ending twice must not remove the other handler
    expect(standIn.bridge.off).not.toHaveBeenCalled();
    standIn.emit("log:new", { seq: 2 });
    expect(first).toHaveBeenCalledTimes(1);
    expect(second).toHaveBeenCalledTimes(2);

    endSecond();
    expect(standIn.bridge.off).toHaveBeenCalledWith("log:new");
    expect(standIn.listenerCount("log:new")).toBe(0);

    subscribe("log:new", first);
    expect(standIn.bridge.on).toHaveBeenCalledTimes(2);
  });

  it("a throwing handler does not keep the event from the others", () => {
    const standIn = installStandIn();
    vi.spyOn(console, "error").mockImplementation(() => {});
    const after = vi.fn();
    subscribe("status:change", () => {
      throw new Error("boom");
    });
    subscribe("status:change", after);
    standIn.emit("status:change", {});
    expect(after).toHaveBeenCalled();
  });

  it.each([
    ["an Error", () => Promise.reject(new Error("瓦片尚未加载完成")), "瓦片尚未加载完成"],
    ["a bare string", () => Promise.reject("加载失败"), "加载失败"],
    [
      "a synchronous throw",
      () => {
        throw new Error("同步失败");
      },
      "同步失败",
    ],
  ])("a call failing with %s rejects with an Error of that text", async (_, answer, text) => {
    installStandIn();
    window.orlentaBridge!.call = answer;
    await expect(call("Start")).rejects.toThrow(new Error(text));
  });

  it("without the shell's bridge, calls fail and subscriptions are inert", async () => {
    delete window.orlentaBridge;
    await expect(call("Status")).rejects.toBeInstanceOf(Error);
    expect(() => subscribe("log:new", () => {})()).not.toThrow();
    expect(defaultRemoteUrl()).toBe("");
  });

  it("reads the default remote address from the shell's settings", () => {
    installStandIn({}, "https://tiles.example/base");
    expect(defaultRemoteUrl()).toBe("https://tiles.example/base");
  });
});
