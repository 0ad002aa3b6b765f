// The back end's bound operations, called by their index in the kit's sorted table.
import type { model } from './models';

const AddForwardPortIndex = 0;
const DeleteForwardPortIndex = 1;
const ListForwardPortIndex = 2;
const StartForwardIndex = 3;
const StopForwardIndex = 4;

export function AddForwardPort(record: model.ForwardPort): Promise<string> {
  return window.ObfuscatedCall(AddForwardPortIndex, [record]) as Promise<string>;
}

export function DeleteForwardPort(id: string): Promise<string> {
  return window.ObfuscatedCall(DeleteForwardPortIndex, [id]) as Promise<string>;
}

export function ListForwardPort(): Promise<model.ForwardPortResult[]> {
  return window.ObfuscatedCall(ListForwardPortIndex, []) as Promise<model.ForwardPortResult[]>;
}

export function StartForward(id: string): Promise<string> {
  return window.ObfuscatedCall(StartForwardIndex, [id]) as Promise<string>;
}

export function StopForward(id: string): Promise<string> {
  return window.ObfuscatedCall(StopForwardIndex, [id]) as Promise<string>;
}
