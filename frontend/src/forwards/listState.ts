import type { model } from '../bridge/models';

export interface ForwardRow {
  detail: model.ForwardPortResult;
  starting: boolean;
}

export interface ListState {
  data?: ForwardRow[];
  loading: boolean;
}

export const initialListState: ListState = { loading: true };

export function rowsFrom(list: model.ForwardPortResult[] | null | undefined): ListState {
  return { data: (list ?? []).map((detail) => ({ detail, starting: false })), loading: false };
}

// The list as shown with one row's starting flag changed.
export function withStarting(shown: ListState, id: string, starting: boolean): ListState {
  return {
    data: (shown.data ?? []).map((row) => (row.detail.id === id ? { ...row, starting } : row)),
    loading: false,
  };
}

export function localAddress(detail: model.ForwardPortResult): string {
  return `http://127.0.0.1:${detail.localPort}/`;
}
