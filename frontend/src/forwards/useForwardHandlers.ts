import { useRef, useState } from 'react';
import { createForwardHandlers, type ForwardHandlers } from './handlers';
import { initialListState, type ListState } from './listState';
import { RestartRegistry } from './restartRegistry';

// Binds the handlers to the view for its whole life. The ref is the list as shown: replies
// that arrive before React has redrawn still build on the newest list.
export function useForwardHandlers(showError: (text: string) => void): [ListState, ForwardHandlers] {
  const [listState, setListState] = useState<ListState>(initialListState);
  const shown = useRef<ListState>(initialListState);
  const errorSink = useRef(showError);
  errorSink.current = showError;

  const handlers = useRef<ForwardHandlers>();
  if (!handlers.current) {
    handlers.current = createForwardHandlers(
      {
        listState: () => shown.current,
        setListState: (state) => {
          shown.current = state;
          setListState(state);
        },
        showError: (text) => errorSink.current(text),
      },
      new RestartRegistry(),
    );
  }
  return [listState, handlers.current];
}
