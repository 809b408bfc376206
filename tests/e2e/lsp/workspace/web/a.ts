import { shout } from "./b";

const note = "naïve 😀"; const n: number = shout(note);
export { n };
